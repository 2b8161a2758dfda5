/*
 * Starts a program on Windows and waits for its end, and answers questions about programs: where a
 * name lies on a search path, whether a file is the running executable, whether the process is
 * elevated. run_program checks its inputs, builds the environment block and the streams, starts
 * the child, puts it in a job shared by the whole process, then drains the output before it waits.
 * It takes absolute paths only, which is the kind find_on_search_path returns.
 */
#include "platform/program.h"

#include <cstdlib>
#include <cwctype>
#include <thread>

#include "platform/command_line.h"
#include "platform/exit_cleanup.h"
#include "platform/win32_spawn.h"

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

std::wstring upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// "PATH=C:\x" gives "PATH", and "=C:=C:\dir" gives "=C:", since the search starts at index 1. The
// view points into the entry, which must outlive it.
std::wstring_view env_name(std::wstring_view entry) {
    // A leading '=' belongs to the name (the per-drive folders "=C:=...").
    const std::size_t eq = entry.find(L'=', 1);
    return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

// The inherited environment with `extra` laid over it, as a block.
std::wstring child_environment(const std::vector<std::string>& extra) {
    std::vector<std::wstring> extra_w;
    for (const auto& x : extra) extra_w.push_back(win32::widen(x));
    std::wstring block;
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        // The block is a run of strings that each end in a NUL, with an empty string as its end;
        // the + 1 steps over each terminator.
        for (const wchar_t* e = env; *e != L'\0'; e += std::wcslen(e) + 1) {
            std::wstring_view entry(e);
            bool replaced = false;
            for (const auto& x : extra_w)
                if (upper(std::wstring(env_name(x))) == upper(std::wstring(env_name(entry)))) replaced = true;
            if (!replaced) block.append(entry).push_back(L'\0');
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto& x : extra_w) block.append(x).push_back(L'\0');
    // This second NUL in a row marks the end of the block for the system.
    block.push_back(L'\0');
    return block;
}

// The extensions that name programs, from PATHEXT (".COM;.EXE" when unset).
// Only those CreateProcess starts itself count: batch files need cmd.
std::vector<std::wstring> program_extensions() {
    std::vector<std::wstring> out;
    std::wstring value = L".COM;.EXE";
    if (const wchar_t* v = _wgetenv(L"PATHEXT"); v != nullptr && *v != L'\0') value = v;
    std::size_t start = 0;
    // With ".COM;.EXE" (size 9) the parts start at 0 and 5, and start then becomes 10 and ends the
    // loop. A trailing semicolon gives one empty part, which the filter below drops.
    while (start <= value.size()) {
        std::size_t end = value.find(L';', start);
        if (end == std::wstring::npos) end = value.size();
        std::wstring ext = upper(value.substr(start, end - start));
        start = end + 1;
        if (ext == L".EXE" || ext == L".COM") out.push_back(ext);
    }
    // A PATHEXT such as ".BAT;.CMD" leaves nothing after the filter, and .EXE alone is then tried.
    if (out.empty()) out = {L".EXE"};
    return out;
}

bool is_plain_file(const fs::path& p) {
    const DWORD attrs = ::GetFileAttributesW(p.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<BY_HANDLE_FILE_INFORMATION> file_identity(const fs::path& p) {
    // Access 0 asks for the file's attributes only, and full sharing lets the open succeed beside
    // other users of the file. Links are followed, so a link yields its target's identity. The
    // backup flag is what allows a folder to be opened.
    win32::Handle h(::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    return info;
}

// The job that ends the children this process waits for together with
// it: its handle closes with the process, however the process ends, and
// the system then ends everything in the job.
HANDLE children_job() {
    // Made once, on the first call, even with several threads. A failure is kept too: later calls
    // then return null and run_program goes on without a job.
    static const HANDLE job = [] {
        HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
        if (j == nullptr) return j;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
            ::CloseHandle(j);
            // The cast keeps the lambda's return type the same at each return.
            return HANDLE(nullptr);
        }
        return j;
    }();
    return job;
}

}  // namespace

Result<ProgramOutcome> run_program(const fs::path& exe, const std::vector<std::string>& args,
                                   const ProgramOptions& options) {
    if (!exe.is_absolute()) return make_error(win32::error_text(ERROR_FILE_NOT_FOUND));
    if (exit_begun()) return make_error("the process is ending");
    const DWORD attrs = ::GetFileAttributesW(options.cwd.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return make_error(win32::last_error_text());
    // An ordinary file has attributes too, so a path that exists must also be checked for being a
    // folder.
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return make_error(win32::error_text(ERROR_DIRECTORY));

    win32::Handle null_in = win32::open_null(false), null_out = win32::open_null(true);
    win32::Pipe capture;
    if (options.capture_stdout) {
        auto p = win32::make_pipe(true);
        if (!p) return make_error(p.error());
        capture = std::move(*p);
    }
    win32::ChildStart start;
    start.application = exe.wstring();
    // Windows hands a child one string, so the arguments are joined here for the child to split
    // again. The program itself is chosen by `application`, not by the first word of this string.
    start.command_line = win32::widen(windows_command_line(exe.string(), args));
    start.cwd = options.cwd.wstring();
    start.environment = child_environment(options.extra_env);
    start.in = null_in.get();
    start.out = options.capture_stdout ? capture.theirs.get() : null_out.get();
    start.err = null_out.get();
    start.flags = CREATE_NEW_PROCESS_GROUP;
    auto process = win32::start_child(std::move(start));
    // Our copy of the write end must go before the reading starts; while it is open the pipe has
    // no end and read_all would wait forever.
    capture.theirs.reset();
    if (!process) return make_error(process.error());
    // A child that never ends does not outlive this process.
    if (HANDLE job = children_job()) ::AssignProcessToJobObject(job, process->get());

    ProgramOutcome outcome;
    // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and so
    // would never end.
    if (options.capture_stdout) win32::read_all(capture.ours.get(), outcome.out);
    ::WaitForSingleObject(process->get(), INFINITE);
    DWORD code = 0;
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819. A -1 can therefore
    // be the child's own code as well as a failed query.
    outcome.exit_code = ::GetExitCodeProcess(process->get(), &code) ? static_cast<int>(code) : -1;
    return outcome;
}

std::optional<fs::path> find_on_search_path(std::string_view name, std::string_view search_path) {
    // A separator or a drive colon could lead the joined path out of the folder being searched.
    if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
    const std::wstring wname = win32::widen(name);
    const auto extensions = program_extensions();
    const std::wstring ext = upper(fs::path(wname).extension().wstring());
    bool has_program_ext = false;
    for (const auto& e : extensions) has_program_ext = has_program_ext || e == ext;
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(';', start);
        if (end == std::string_view::npos) end = search_path.size();
        std::string_view dir = search_path.substr(start, end - start);
        start = end + 1;
        // Two characters are required because a lone quote is both the front and the back.
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        const fs::path folder(win32::widen(dir));
        // A relative entry would depend on the working folder at the time of the call.
        if (dir.empty() || !folder.is_absolute()) continue;
        if (has_program_ext && is_plain_file(folder / wname)) return folder / wname;
        // The folder order outranks the extension order: "tool" is tried with each extension in
        // one folder before the next folder is looked at.
        for (const auto& e : extensions) {
            fs::path candidate = folder / (wname + e);
            if (is_plain_file(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

std::string search_path_value() {
    const wchar_t* v = _wgetenv(L"PATH");
    return v == nullptr ? std::string() : win32::narrow(v);
}

bool is_running_executable(const fs::path& path) {
    std::wstring self(MAX_PATH, L'\0');
    DWORD n = 0;
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and on. A failure returns 0, which also leaves the loop.
    while ((n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()))) >= self.size())
        self.resize(self.size() * 2);
    if (n == 0) return false;
    self.resize(n);
    auto a = file_identity(self);
    auto b = file_identity(path);
    if (!a || !b) return false;
    // The file index is unique only within one volume, so the serial number has to match as well.
    return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber && a->nFileIndexHigh == b->nFileIndexHigh &&
           a->nFileIndexLow == b->nFileIndexLow;
}

// Tells whether the process token is elevated, so an administrator's unelevated process gives
// false, as does a failed query.
bool running_as_administrator() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    win32::Handle owned(token);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) return false;
    return elevation.TokenIsElevated != 0;
}

}  // namespace tovik::platform
