/*
 * Keeps folders and files on Windows closed to accounts other than the owner. New objects get
 * their access list at creation, through win32::OwnerOnly, so there is no moment when they exist
 * with wider access. Existing ones are opened without following a link and judged by
 * win32::only_owner_may_enter on the open handle. Writing goes through a temporary file renamed
 * over the target; reading refuses a file whose access list fails the check.
 */
#include "platform/private_file.h"

#include <random>
#include <string>
#include <vector>

#include "platform/win32_security.h"

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

bool is_reparse_point(DWORD attrs) { return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, so callers can see and
// refuse it. CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
win32::Handle open_no_follow(const fs::path& p, DWORD access, bool folder) {
    return win32::Handle(::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0),
                                       nullptr));
}

}  // namespace

bool is_private_dir(const fs::path& dir) {
    const DWORD attrs = ::GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || is_reparse_point(attrs))
        return false;
    win32::Handle h = open_no_follow(dir, READ_CONTROL, true);
    return h.valid() && win32::only_owner_may_enter(h.get());
}

// Creates the folder, or takes an existing one and narrows its access list. True means the last
// check found the folder closed to others.
bool make_private_dir(const fs::path& dir) {
    win32::OwnerOnly sd(true);
    if (sd.attributes() == nullptr) return false;
    if (!::CreateDirectoryW(dir.c_str(), sd.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS) return false;
    // ERROR_ALREADY_EXISTS also covers a plain file or a link of that name, so what stands there
    // is examined before its access list is touched.
    const DWORD attrs = ::GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || is_reparse_point(attrs))
        return false;
    if (is_private_dir(dir)) return true;
    // An existing folder of this user: closed to everyone else.
    win32::Handle h = open_no_follow(dir, READ_CONTROL | WRITE_DAC, true);
    if (!h.valid()) return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // `dacl` points into the descriptor held by `sd`, which must therefore outlive the
    // SetSecurityInfo call.
    if (!::GetSecurityDescriptorDacl(sd.descriptor(), &present, &dacl, &defaulted)) return false;
    // The PROTECTED flag stops entries inherited from the parent folder, which would otherwise
    // stay beside the new list.
    if (::SetSecurityInfo(h.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, dacl, nullptr) != ERROR_SUCCESS)
        return false;
    return win32::only_owner_may_enter(h.get());
}

// Readers of `path` see the old content or the new, not a half-written file. A failure after the
// temporary file was created deletes it.
Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
    std::random_device rd;
    // The temporary file lies in the target's own folder, so the rename stays on one volume. A
    // bare "a.txt" gives ".".
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    win32::OwnerOnly sd(false);
    if (sd.attributes() == nullptr) return make_error(win32::last_error_text());
    for (int attempt = 0; attempt < 16; ++attempt) {
        wchar_t suffix[48];
        swprintf(suffix, 48, L".tmp-%lu-%08x", static_cast<unsigned long>(::GetCurrentProcessId()), rd());
        fs::path tmp = dir / (L"." + path.filename().wstring() + suffix);
        win32::Handle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, sd.attributes(), CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h.valid()) {
            // CREATE_NEW refuses a name already taken; a new random suffix is tried, up to 16
            // times. Other errors end the loop at once.
            if (::GetLastError() == ERROR_FILE_EXISTS) continue;
            return make_error(win32::last_error_text());
        }
        DWORD err = 0;
        if (!win32::write_all(h.get(), bytes) || !::FlushFileBuffers(h.get())) err = ::GetLastError();
        // The handle shares nothing, so it must be closed before the rename. The error code was
        // saved first because closing may change GetLastError.
        h.reset();
        if (err == 0 &&
            !::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            err = ::GetLastError();
        if (err == 0) return {};
        ::DeleteFileW(tmp.c_str());
        return make_error(win32::error_text(err));
    }
    return make_error(win32::error_text(ERROR_FILE_EXISTS));
}

// Unlike make_private_dir, this accepts an existing folder as it stands and leaves its access list
// alone.
Result<void> ensure_private_dir(const fs::path& dir) {
    const DWORD attrs = ::GetFileAttributesW(dir.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return make_error(win32::error_text(ERROR_DIRECTORY));
    }
    std::error_code ec;
    // Missing parents get default access; just the last folder is made private. An error here is
    // not read, since CreateDirectoryW then fails and reports it.
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    win32::OwnerOnly sd(true);
    if (!::CreateDirectoryW(dir.c_str(), sd.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return make_error(win32::last_error_text());
    return {};
}

std::optional<std::string> read_private_file(const fs::path& path, std::size_t max_bytes) {
    win32::Handle h = open_no_follow(path, GENERIC_READ | READ_CONTROL, false);
    if (!h.valid()) return std::nullopt;
    // Attributes and access list are read from the open handle, so the file checked is the very
    // file read below, even if the path is renamed meanwhile.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return std::nullopt;
    if (!win32::only_owner_may_enter(h.get())) return std::nullopt;
    std::vector<char> buf(max_bytes);
    std::size_t got = 0;
    // ReadFile may deliver less than asked, so it repeats until the end of the file or
    // `max_bytes`; a longer file yields its first `max_bytes` bytes.
    while (got < max_bytes) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf.data() + got, static_cast<DWORD>(max_bytes - got), &n, nullptr) || n == 0) break;
        got += n;
    }
    return std::string(buf.data(), got);
}

}  // namespace tovik::platform
