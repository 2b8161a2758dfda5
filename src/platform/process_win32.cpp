#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <thread>

#include "platform/command_line.h"
#include "platform/program.h"
#include "platform/win32_dll.h"
#include "platform/win32_spawn.h"

namespace fs = std::filesystem;

namespace tovik::platform {

struct ChildState {
    int pid = -1;
    std::atomic<bool> exited{false};
    std::atomic<int> code{-1};
};

bool ChildProcess::has_exited() const { return state_->exited.load(); }
int ChildProcess::exit_code() const { return state_->code.load(); }
int ChildProcess::pid() const { return state_->pid; }

namespace {

// Waits for the child on a plain thread and closes its handle then, so the
// process object goes away whoever holds (or dropped) the handle.
void watch(std::shared_ptr<ChildState> state, HANDLE process) {
    std::thread([state, process] {
        ::WaitForSingleObject(process, INFINITE);
        DWORD code = 0;
        state->code = ::GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
        ::CloseHandle(process);
        state->exited = true;
    }).detach();
}

// A bare name is looked up on PATH (never in the working folder); a name
// with a folder part is taken as it stands.
std::optional<fs::path> program_file(const std::string& program) {
    if (program.find_first_of("/\\:") == std::string::npos) return find_on_search_path(program, search_path_value());
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(win32::widen(program)), ec);
    if (ec) return std::nullopt;
    return p;
}

}  // namespace

Result<ChildProcess> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options) {
    auto file = program_file(program);
    if (!file) return make_error(win32::error_text(ERROR_FILE_NOT_FOUND));

    win32::Handle null_in = win32::open_null(false), null_out = win32::open_null(true);
    win32::Handle in_copy, out_copy, err_copy;
    auto pick = [&](StdStream s, DWORD which, win32::Handle& copy, const win32::Handle& null) -> HANDLE {
        if (s == StdStream::Null) return null.get();
        copy = win32::inheritable_copy(::GetStdHandle(which));
        return copy.valid() ? copy.get() : null.get();
    };
    win32::ChildStart start;
    start.application = file->wstring();
    start.command_line = win32::widen(windows_command_line(program, args));
    start.in = pick(options.in, STD_INPUT_HANDLE, in_copy, null_in);
    start.out = pick(options.out, STD_OUTPUT_HANDLE, out_copy, null_out);
    start.err = pick(options.err, STD_ERROR_HANDLE, err_copy, null_out);
    if (options.new_session) start.flags |= CREATE_NEW_PROCESS_GROUP;
    auto process = win32::start_child(std::move(start));
    if (!process) return make_error(process.error());

    auto state = std::make_shared<ChildState>();
    state->pid = static_cast<int>(::GetProcessId(process->get()));
    watch(state, process->release());
    return ChildProcess(state);
}

namespace {

// Hands `target` to the shell's "open" verb.
Result<void> shell_open(const std::wstring& target) {
    // shell32 is loaded when first needed (see win32_dll.h).
    const win32::SystemDll shell32 = win32::load_system_dll(L"shell32.dll");
    if (shell32.module == nullptr) return make_error(win32::error_text(shell32.error));
    decltype(&::ShellExecuteW) shell_execute = nullptr;
    if (!win32::bind(shell32.module, shell_execute, "ShellExecuteW"))
        return make_error(win32::error_text(ERROR_PROC_NOT_FOUND));
    const auto rc =
        reinterpret_cast<INT_PTR>(shell_execute(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) return make_error(win32::error_text(static_cast<DWORD>(rc)));
    return {};
}

}  // namespace

Result<void> open_in_browser(const std::string& url) {
    auto starts = [&](const char* p) { return url.rfind(p, 0) == 0; };
    if (!(starts("http://") || starts("https://"))) return make_error("只能打开 http 或 https 地址");
    // The address goes to the shell as a whole; its scheme was checked, so
    // it is a web address for the default browser and never a program.
    return shell_open(win32::widen(url));
}

Result<void> open_in_browser_privately(const std::string& url, const std::filesystem::path&) {
    // A process's command line is readable by its own account and the
    // administrators only: the address goes to the browser as it is.
    return open_in_browser(url);
}

}  // namespace tovik::platform
