// What the restart needs to know: which program to start, whether this
// process may restart at all, and the delayed exit.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovik::update {

// The program to start for `running` (the executable's path as the system
// reports it): " (deleted)" is dropped, then a name ending in ".old" (the
// previous executable after a swap) gives the name without it when
// something exists there. Otherwise `running` itself.
// `running` is the path's UTF-8 text.
std::filesystem::path restart_candidate(std::string running,
                                        const std::function<bool(const std::filesystem::path&)>& exists);

// restart_candidate of the running executable. Failure:
// "获取可执行文件路径失败: {}".
Result<std::filesystem::path> resolve_restart_exe_path();

// MCP mode: an argument (the program name included) is exactly "server",
// or none is exactly "app" and standard input is not a terminal.
bool is_mcp_mode(const std::vector<std::string>& args, bool stdin_is_terminal);
bool is_mcp_mode();

// MCP_DESKTOP_MODE is exactly "true".
bool is_desktop_mode();

// Ends the process with exit code 0 after 500 ms, on `ex`.
void exit_after_delay(boost::asio::any_io_executor ex);

}  // namespace tovik::update
