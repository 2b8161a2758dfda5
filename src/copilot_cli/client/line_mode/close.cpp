#include "copilot_cli/client/line_mode/close.h"

#include <cstdlib>

#include "platform/exit_cleanup.h"
#include "platform/terminal_io.h"
#include "termkit/terminal.h"

namespace tovik::copilot_cli::line_mode {
namespace {

// The window closed, the client was told to end, or Ctrl+C came while the
// terminal was not in raw mode (in raw mode Ctrl+C is a key the editor
// reads). The terminal and the port file are seen to before this runs;
// then the end /quit takes. The main thread may be printing: its output
// stops here, so the farewell is the last line. Async-signal-safe calls
// only on POSIX.
void end_client() {
    platform::hold_other_output();
    platform::write_terminal_now(1, termkit::seq::kDisableBracketedPaste);
    platform::write_terminal_now(1, "\n");
    platform::write_terminal_now(1, kQuitLine);
    std::_Exit(0);
}

}  // namespace

void install_close_handlers() {
    termkit::install_exit_signal_handlers();
    platform::end_on_termination(end_client);
}

}  // namespace tovik::copilot_cli::line_mode
