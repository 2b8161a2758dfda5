// The JSON-RPC loop of the MCP server on standard input and output.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "mcp/protocol.h"
#include "util/result.h"

namespace tovik::mcp {

namespace detail {
struct Inbox;
}

// The sending end of a tool call's one-shot result channel. Sending twice
// keeps the first result; dropping it unsent closes the channel empty,
// which the loop answers with an internal error.
class ToolResultSender {
public:
    ToolResultSender(std::shared_ptr<detail::Inbox> inbox, uint64_t call);
    ToolResultSender(ToolResultSender&&) noexcept;
    ToolResultSender& operator=(ToolResultSender&&) = delete;
    ToolResultSender(const ToolResultSender&) = delete;
    ~ToolResultSender();

    void send(ToolCallResult result);

private:
    std::shared_ptr<detail::Inbox> inbox_;
    uint64_t call_;
    bool done_ = false;
};

// The body of one accepted tools/call, run as a detached task.
using ToolHandler = std::function<boost::asio::awaitable<void>(json arguments, ToolResultSender sender)>;

// Writes one response as a line; the caller holds the output lock. Fails
// when serialising, writing or a zero-byte write fails.
Result<void> send_response(int out_fd, const JsonRpcResponse& response);

// The name of the loop's input-reader thread.
inline constexpr const char* kInputReaderThreadName = "mcp-stdin";

// Runs the loop on the given descriptors until the input ends (success) or
// reading fails (the failure, e.g. a line that is not UTF-8).
boost::asio::awaitable<Result<void>> run_mcp_loop(int in_fd, int out_fd, ToolHandler handler);

// The editor edition's server on standard input and output.
boost::asio::awaitable<Result<void>> run_stdio_mcp_server();

}  // namespace tovik::mcp
