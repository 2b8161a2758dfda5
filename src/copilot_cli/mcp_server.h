// The MCP server edition for the Copilot CLI: the shared MCP loop
// (mcp/server.h) with this edition's options and tool handler.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "mcp/protocol.h"
#include "mcp/server.h"
#include "base/result.h"

namespace tovik::copilot_cli {

// Lines longer than this after trimming are dropped unanswered.
inline constexpr std::size_t kMaxLineBytes = 10'485'760;

// The tools/list content: the one tool with its input schema and defaults.
nlohmann::json copilot_tool_definitions();

// The longest prefix of at most `n` characters, cut on a character boundary.
std::string_view truncate_chars(std::string_view text, std::size_t n);

// The MCP loop's options of this edition: its name, its tool, the line
// cap, and the pending call stopped when a newer call or the end of input
// gives it up.
mcp::LoopOptions copilot_loop_options();

// The loop on the given descriptors: success when the input ends, the read
// error (e.g. a line that is not UTF-8) otherwise.
boost::asio::awaitable<Result<void>> run_copilot_mcp_server(int in_fd, int out_fd);

// Runs the Copilot CLI loop on standard input and output to its end; on a
// read failure it reports and ends the process with exit code 1.
boost::asio::awaitable<void> serve_copilot_cli();

}  // namespace tovik::copilot_cli
