#include "copilot_cli/client/line_mode/close.h"

#include <windows.h>

#include "termkit/terminal.h"

namespace tovik::copilot_cli::line_mode {
namespace {

// The console window closed, or the session ends: the console first, then
// the farewell line and the end Ctrl+C takes. Runs on a thread of the
// system's; the process ends here.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT &&
        event != CTRL_BREAK_EVENT)
        return FALSE;
    (void)termkit::write_all(1, "\x1b[?2004l");
    termkit::emergency_restore();
    (void)termkit::write_all(1, "\n");
    (void)termkit::write_all(1, kQuitLine);
    ::ExitProcess(0);
}

}  // namespace

void install_close_handlers() {
    termkit::install_exit_signal_handlers();
    // Called before the handler above: the last one set is asked first.
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace tovik::copilot_cli::line_mode
