// The end of the line-mode client when its window closes or it is told to
// end: the terminal put back, the farewell line, exit status 0.
#pragma once
#include <string_view>

namespace tovik::copilot_cli::line_mode {

inline constexpr std::string_view kQuitLine = "👋 终端退出\n";

// Crashes put the terminal back as in the full-screen client; the window's
// close, a Ctrl+C outside raw mode (SIGINT on POSIX, the console's Ctrl+C
// and Ctrl+Break events on Windows) and, on POSIX, SIGHUP and SIGTERM end
// the client as above, the port file removed.
void install_close_handlers();

}  // namespace tovik::copilot_cli::line_mode
