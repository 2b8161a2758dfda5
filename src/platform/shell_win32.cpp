#include "platform/shell.h"

#include <thread>

#include "platform/win32_spawn.h"

namespace tovik::platform {
namespace {

// cmd.exe of the system folder (not whatever COMSPEC names).
std::wstring cmd_path() {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
    return std::wstring(dir, n) + L"\\cmd.exe";
}

}  // namespace

Result<CommandOutput> run_shell_command(const std::string& command, const std::string& cwd) {
    const std::wstring folder = win32::widen(cwd);
    const DWORD attrs = ::GetFileAttributesW(folder.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return make_error(win32::last_error_text());
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return make_error(win32::error_text(ERROR_DIRECTORY));

    auto out = win32::make_pipe(true);
    if (!out) return make_error(out.error());
    auto err = win32::make_pipe(true);
    if (!err) return make_error(err.error());
    win32::Handle null_in = win32::open_null(false);

    // "cmd /d /s /c "TEXT"": /s takes everything between the first and the
    // last quote as the command, exactly as the user wrote it; /d skips the
    // AutoRun commands of the registry.
    const std::wstring cmd = cmd_path();
    win32::ChildStart start;
    start.application = cmd;
    start.command_line = L"cmd.exe /d /s /c \"" + win32::widen(command) + L"\"";
    start.cwd = folder;
    start.in = null_in.get();
    start.out = out->theirs.get();
    start.err = err->theirs.get();
    start.flags = CREATE_NEW_PROCESS_GROUP;
    auto process = win32::start_child(std::move(start));
    out->theirs.reset();
    err->theirs.reset();
    if (!process) return make_error(process.error());

    CommandOutput result;
    // Both streams are drained at once, so a full pipe never stalls the child.
    std::thread err_reader([&] { win32::read_all(err->ours.get(), result.err); });
    win32::read_all(out->ours.get(), result.out);
    err_reader.join();
    ::WaitForSingleObject(process->get(), INFINITE);
    DWORD code = 0;
    result.exit_code = ::GetExitCodeProcess(process->get(), &code) ? static_cast<int>(code) : -1;
    return result;
}

}  // namespace tovik::platform
