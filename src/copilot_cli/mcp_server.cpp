/*
 * Runs the shared MCP loop with one tool, whose calls wait for the user's feedback. The loop
 * passes each accepted call to a handler that starts a task on its own strand; the task awaits the
 * tool's result and sends it through the call's sender. When the input ends the loop returns
 * normally, and a failed loop ends the process.
 */
#include "copilot_cli/mcp_server.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/asio/use_awaitable.hpp>

#include "copilot_cli/tool.h"
#include "mcp/server.h"
#include "util/console.h"
#include "util/utf8.h"
#include "platform/exit_cleanup.h"

namespace tovik::copilot_cli {

namespace asio = boost::asio;
using json = nlohmann::json;
using mcp::ToolCallResult;

namespace {

// The task of one accepted call, on a strand of its own: its handler and
// the exchange it waits for never run at the same time.
asio::awaitable<void> run_copilot_tool_task(mcp::ToolCall call) {
    // Moves out only the parts the handler takes over. The sender stays in the call, which lives
    // in this coroutine's frame until the result is sent below.
    auto handling = handle_copilot_tool_call(std::move(call.progress_token), std::move(call.arguments), call.out,
                                             std::move(call.cancel), std::move(call.withdrawn));
    ToolCallResult result = co_await std::move(handling);
    call.sender.send(std::move(result));
}

}  // namespace

mcp::LoopOptions copilot_loop_options() {
    mcp::LoopOptions o;
    o.server = mcp::ServerInfo{"Tovik", TOVIK_VERSION};
    o.tools = copilot_tool_definitions();
    o.max_line_bytes = kMaxLineBytes;
    o.cancel_abandoned = true;
    o.pass_progress_token = true;
    return o;
}

// The schema has no "required" list, so a client may leave out any argument, and each one states
// its default. The timeout's description spells out the default in words and has to be changed
// together with kDefaultTimeout.
json copilot_tool_definitions() {
    json schema = {
        {"type", "object"},
        {"properties",
         {{"project_directory", {{"type", "string"}, {"description", "项目目录路径"}, {"default", "."}}},
          {"summary",
           {{"type", "string"},
            {"description",
             "AI 工作完成的摘要说明。请使用 Markdown 格式（标题、列表、粗体、代码块等），终端会渲染美化显示"},
            {"default", "我已完成了您请求的任务。"}}},
          {"timeout",
           {{"type", "integer"}, {"description", "等待反馈的超时时间（秒），默认 48 小时"}, {"default", kDefaultTimeout}}}}}};
    return mcp::tools_list_to_json({mcp::ToolDefinition{
        "tovik_back",
        "Only user channel. Work -> tovik_back(summary) -> read feedback -> repeat. User cannot see plain replies.",
        std::move(schema)}});
}

std::string_view truncate_chars(std::string_view text, std::size_t n) { return utf8::first_chars(text, n); }

asio::awaitable<Result<void>> run_copilot_mcp_server(int in_fd, int out_fd) {
    auto ex = co_await asio::this_coro::executor;
    // The executor is captured by value because the handler is moved into the loop.
    mcp::ToolHandler handler = [ex](mcp::ToolCall call) {
        // A new strand for each call keeps the steps of one call in sequence while separate calls
        // can still overlap. Awaiting the returned object waits for the task to end.
        return asio::co_spawn(asio::make_strand(ex), run_copilot_tool_task(std::move(call)), asio::use_awaitable);
    };
    auto loop = mcp::run_mcp_loop(in_fd, out_fd, copilot_loop_options(), std::move(handler));
    co_return co_await std::move(loop);
}

asio::awaitable<void> serve_copilot_cli() {
    auto loop = run_copilot_mcp_server(STDIN_FILENO, STDOUT_FILENO);
    Result<void> r = co_await std::move(loop);
    if (!r) {
        eprintln("[ERROR] Copilot CLI Tovik 服务器运行失败: " + r.error());
        // Reached only on failure; after a normal end of input the coroutine just returns to its
        // caller.
        platform::exit_now(1);
    }
}

}  // namespace tovik::copilot_cli
