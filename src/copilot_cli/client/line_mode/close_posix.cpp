#include "copilot_cli/client/line_mode/close.h"

#include <signal.h>
#include <unistd.h>

#include "platform/io.h"
#include "termkit/terminal.h"

namespace tovik::copilot_cli::line_mode {
namespace {

// The window closed (SIGHUP), the client was told to end (SIGTERM), or
// Ctrl+C came while the terminal was not in raw mode (SIGINT): the
// terminal first, then the end /quit takes (the port file goes with the
// terminal's clean-up). Async-signal-safe calls only.
void on_window_closed(int) {
    (void)platform::write_all(1, "\x1b[?2004l");
    termkit::emergency_restore();
    (void)platform::write_all(1, "\n");
    (void)platform::write_all(1, kQuitLine);
    ::_exit(0);
}

}  // namespace

void install_close_handlers() {
    termkit::install_exit_signal_handlers();
    struct sigaction sa {};
    sa.sa_handler = on_window_closed;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace tovik::copilot_cli::line_mode
