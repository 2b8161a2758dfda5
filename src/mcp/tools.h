// The tovik_back tool: its definition and the handler of one call.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <vector>

#include "mcp/protocol.h"
#include "mcp/server.h"

namespace tovik::mcp {

// Feedback values returned to the handler in this process; chooses the
// reminder and is reported by the current-session route.
extern std::atomic<uint32_t> interaction_counter;

std::vector<ToolDefinition> build_tool_list();

boost::asio::awaitable<void> handle_tool_call(json arguments, ToolResultSender sender);

}  // namespace tovik::mcp
