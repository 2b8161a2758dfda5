#include "copilot_cli/client/line_mode/close.h"

#include <windows.h>

#include "termkit/terminal.h"

namespace tovik::copilot_cli::line_mode {
namespace {

// The console window closed, the session ends, or Ctrl+C (or Ctrl+Break)
// came while the console was not in raw mode (in raw mode Ctrl+C is a key
// the editor reads): the console first, then the end /quit takes, the port
// file removed with the console's clean-up. Runs on a thread of the
// system's; the process ends here.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    // The main thread may be printing: its output stops here, so the
    // farewell is the last line.
    termkit::hold_other_output();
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
