// The MCP server edition for the Copilot CLI.
#pragma once
#include <boost/asio/awaitable.hpp>

namespace tovik::copilot_cli {

// Runs the Copilot CLI loop on standard input and output to its end; on a
// read failure it reports and ends the process with exit code 1.
boost::asio::awaitable<void> serve_copilot_cli();

}  // namespace tovik::copilot_cli
