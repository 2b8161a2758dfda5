// Starting the terminal client in a window of its own, and waiting until it
// has published its port.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/terminal_window.h"

namespace tovik::copilot_cli {

// The project folder's last component ("demo" for "/work/demo" and for
// "/work/demo/"), or the whole text when it has none ("." or "/"), with
// control characters removed.
std::string project_name_of(std::string_view project_directory);

// "🐭 Tovik - {name}".
std::string window_title(std::string_view project_name);

// The client's program and arguments. The project name stays one argument;
// one that begins with "-" is joined to its option ("--project-name=-x") so
// that it cannot read as an option. The port folder, where given, goes
// joined to its option as well ("--port-dir=/tmp/f").
std::vector<std::string> client_command(const std::string& exe, const std::string& session_id,
                                        const std::string& project_name, const std::string& port_folder = {});

// Opens the client's window, held (ended with this process) until let go.
// Fails with "启动终端失败: {}" and the last cause. Blocking (at most about
// 5 s); does not wait for the client.
Result<platform::LaunchedWindow> launch_cli_feedback_terminal(const std::string& exe, const std::string& session_id,
                                          const std::string& project_name, const std::string& title,
                                          const std::string& port_folder);

// Readiness: this many reads of the port file, 100 ms apart.
inline constexpr int kReadyTries = 100;

// Starts the client, handed the port file's folder, and waits until the
// port file names a port where a terminal of ours listens. Until then what
// the start left running ends with this process (the input may end during
// the launch); a terminal that became ready lives on by itself. Fails with "获取可执行文件路径失败: {}",
// "启动终端失败: {}" or the readiness time-out text.
boost::asio::awaitable<Result<std::uint16_t>> start_persistent_terminal(std::string session_id,
                                                                        std::string project_directory,
                                                                        std::filesystem::path port_file);

// Lets go of what launches whose wait was given up had started: a terminal
// was found ready (most likely theirs), which lives on by itself.
void let_go_of_unfinished_launches();

// Whether a terminal of ours listens on 127.0.0.1:port: connects, checks
// the owner of the other end and closes at once without sending.
boost::asio::awaitable<bool> probe_terminal(std::uint16_t port);

}  // namespace tovik::copilot_cli
