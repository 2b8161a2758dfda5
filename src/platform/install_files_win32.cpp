#include "platform/install_files.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/command_line.h"
#include "platform/win32_security.h"
#include "platform/win32_spawn.h"
#include "platform/win32_text.h"

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

Error win_error(DWORD code) { return make_error(win32::error_text(code)); }
Error last_win_error() { return win_error(::GetLastError()); }

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

std::vector<std::string> process_arguments() {
    // Split here by the C runtime's rules rather than by CommandLineToArgvW:
    // that one is shell32's, which costs every start a DLL load. UTF-8
    // leaves the blanks, quotes and backslashes the split looks at as they
    // are (no byte of a longer character is one of them).
    return split_windows_command_line(win32::narrow(::GetCommandLineW()));
}

Result<NewFile> NewFile::create(const fs::path& path) {
    // CREATE_NEW on the entry itself: an existing file or link fails it.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_win_error();
    // The C runtime's descriptor owns the handle from here on.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        ::CloseHandle(h);
        return win_error(ERROR_TOO_MANY_OPEN_FILES);
    }
    return NewFile(fd);
}

Result<NewFile> NewFile::claim(const fs::path& path) {
    // The entry itself, never through a link; a folder there is not a
    // leftover of ours, a file symbolic link is one and goes (the link
    // alone).
    DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY) && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
        ::DeleteFileW(path.c_str()))
        attrs = INVALID_FILE_ATTRIBUTES;
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return win_error(ERROR_FILE_EXISTS);
    // A writer keeps its file open without sharing it for reading or
    // writing (only the rename is shared): a file another writer still
    // holds fails this open, a leftover is opened and emptied.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC | DELETE, FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        return win_error(e == ERROR_SHARING_VIOLATION ? ERROR_FILE_EXISTS : e);
    }
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
        const DWORD e = ::GetLastError();
        ::CloseHandle(h);
        return win_error(e);
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        ::CloseHandle(h);
        return win_error(ERROR_TOO_MANY_OPEN_FILES);
    }
    return NewFile(fd);
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

NewFile::~NewFile() {
    if (fd_ >= 0) _close(fd_);
}

Result<void> NewFile::write_all(std::string_view bytes) {
    HANDLE h = handle_of(fd_);
    while (!bytes.empty()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(h, bytes.data(), chunk, &n, nullptr)) return last_win_error();
        bytes.remove_prefix(n);
    }
    return {};
}

Result<void> NewFile::copy_permissions_from(const fs::path& model) {
    // Windows keeps permissions in the DACL: the model's (explicit and
    // inherited entries alike) is given to the new file.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = ::GetNamedSecurityInfoW(model.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return win_error(rc);
    rc = ::SetSecurityInfo(handle_of(fd_), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    ::LocalFree(sd);
    if (rc != ERROR_SUCCESS) return win_error(rc);
    return {};
}

Result<void> NewFile::sync() {
    if (!::FlushFileBuffers(handle_of(fd_))) return last_win_error();
    return {};
}

Result<void> NewFile::close() {
    const int fd = fd_;
    fd_ = -1;
    if (_close(fd) != 0) return win_error(ERROR_INVALID_HANDLE);
    return {};
}

bool entry_exists(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

Result<void> remove_entry(const fs::path& path) {
    // DeleteFileW removes a link itself (never its target) and refuses a folder.
    if (!::DeleteFileW(path.c_str())) return last_win_error();
    return {};
}

Result<void> hard_link(const fs::path& existing, const fs::path& link) {
    if (!::CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) return last_win_error();
    return {};
}

Result<void> rename_over(const fs::path& from, const fs::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_win_error();
    return {};
}

Result<void> sync_folder(const fs::path&) {
    // Renames done with MOVEFILE_WRITE_THROUGH are on the disk when they
    // return; NTFS has nothing more to flush for a folder.
    return {};
}

Result<void> probe_folder_writable(const fs::path& dir, std::string_view probe_name) {
    const fs::path probe = dir / std::string(probe_name);
    for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);  // removed on close
            return {};
        }
        const DWORD e = ::GetLastError();
        if (e != ERROR_FILE_EXISTS || attempt == 1) return win_error(e);
        // A probe left by an earlier run (or an entry of that name): away
        // with it, then once more.
        ::DeleteFileW(probe.c_str());
    }
    return win_error(ERROR_FILE_EXISTS);
}

std::string current_process_id() { return std::to_string(::GetCurrentProcessId()); }

ScriptShell script_shell() { return ScriptShell::windows_cmd; }

std::string script_path_text(const fs::path& path) {
    const std::string text = win32::narrow(path.wstring());
    const fs::path folder = path.parent_path();
    bool ascii = true;
    for (const wchar_t c : folder.wstring()) ascii = ascii && c < 0x80;
    if (ascii || folder.empty()) return text;
    const std::wstring wide = folder.wstring();
    const DWORD need = ::GetShortPathNameW(wide.c_str(), nullptr, 0);
    if (need == 0) return text;
    std::wstring buf(need, L'\0');
    const DWORD n = ::GetShortPathNameW(wide.c_str(), buf.data(), need);
    if (n == 0 || n >= need) return text;
    buf.resize(n);
    std::wstring out = buf;
    if (!out.empty() && out.back() != L'\\') out += L'\\';
    out += path.filename().wstring();
    return win32::narrow(out);
}

Result<void> start_detached_script(const fs::path& script, const std::vector<std::string>& args) {
    // A batch file's values are written into it; it takes no arguments.
    if (!args.empty()) return make_error("更新脚本不接受参数");
    // The command line goes through cmd's parser twice (here, and again
    // when the batch file itself is started): between quotes only '%',
    // '!' and '"' still mean something there, and line breaks end it.
    const std::string text = win32::narrow(script.wstring());
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == '%' || c == '!' || c == '"')
            return make_error("更新脚本路径含有 cmd 无法安全引用的字符: " + text);
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return last_win_error();
    win32::Handle null_in = win32::open_null(false), null_out = win32::open_null(true);
    win32::ChildStart start;
    start.application = std::wstring(dir, n) + L"\\cmd.exe";
    // cmd /C start /MIN "" "SCRIPT": start's first quoted argument is the
    // window title, so the script's quoted path is never taken for one.
    start.command_line = L"cmd.exe /C start /MIN \"\" \"" + script.wstring() + L"\"";
    start.in = null_in.get();
    start.out = null_out.get();
    start.err = null_out.get();
    start.flags = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
    auto process = win32::start_child(std::move(start));
    if (!process) return make_error(process.error());
    return {};
}

}  // namespace tovik::platform
