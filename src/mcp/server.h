// The JSON-RPC loop of an MCP server on standard input and output, one for
// both editions: the editor edition's `server` and the Copilot CLI's
// `copilot-server`. What differs between them is a LoopOptions value.
//
// The loop is one task; lines are read on a thread of its own, joined when
// the loop ends on the input's end or a read failure. Tool calls run as
// detached tasks that talk to the loop through their one-shot result
// sender and their cancellation token only; they write notifications
// through the shared output, under the same lock the loop writes under.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "mcp/output.h"
#include "mcp/protocol.h"
#include "util/cancel.h"
#include "base/result.h"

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

// What an accepted tools/call hands to its task.
struct ToolCall {
    json arguments;                      // null when the request had none
    std::optional<json> progress_token;  // params._meta.progressToken, where the edition passes it on
    SharedOutput out;                    // for notifications
    CancelToken cancel;                  // cancelled where the edition stops a call it gives up
    // Cancelled when the agent says it no longer waits for this call (a
    // `notifications/cancelled` naming its request). The call still runs on
    // and is answered: what it does with the news is the edition's.
    CancelToken withdrawn;
    ToolResultSender sender;
};

// The body of one accepted tools/call, run as a detached task.
using ToolHandler = std::function<boost::asio::awaitable<void>(ToolCall call)>;

// What sets the editions' loops apart.
struct LoopOptions {
    ServerInfo server;  // the initialize reply's name and version
    json tools;         // the tools/list result
    // Lines longer than this after trimming are dropped without a reply.
    std::optional<std::size_t> max_line_bytes;
    // A newer call, or the end of input, cancels the pending call's token
    // (else the abandoned task runs on to its own end).
    bool cancel_abandoned = false;
    // The call's params._meta.progressToken goes to the task.
    bool pass_progress_token = false;
    // Runs once, on the loop's thread, when the first line has been
    // handled (the `initialize` reply written): what the process does
    // beside the loop starts there, not ahead of the first reply.
    std::function<void()> after_first_line;
};

// The editor edition's options.
LoopOptions editor_loop_options();

// Writes one response as a line. Fails when serialising, writing or a
// zero-byte write fails.
Result<void> send_response(int out_fd, const JsonRpcResponse& response);

// The name of the loop's input-reader thread.
inline constexpr const char* kInputReaderThreadName = "mcp-stdin";
// What the reader names itself as it ends.
inline constexpr const char* kEndedInputReaderThreadName = "mcp-stdin-end";

// Runs the loop on the given descriptors until the input ends (success) or
// reading fails (the failure, e.g. a line that is not UTF-8).
boost::asio::awaitable<Result<void>> run_mcp_loop(int in_fd, int out_fd, LoopOptions options, ToolHandler handler);

// The editor edition's server on standard input and output;
// `after_first_line` as in LoopOptions.
boost::asio::awaitable<Result<void>> run_stdio_mcp_server(std::function<void()> after_first_line = {});

}  // namespace tovik::mcp
