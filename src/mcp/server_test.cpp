/*
 * Drives the message loop with raw lines and checks the text it writes back, including the cases
 * where it must stay silent. Table cases use a handler that answers at once; the pending-call
 * tests use one that waits on a promise held by the test, so the test decides when a result
 * appears. Lines are handled in the order sent, so reading a ping's reply proves that the lines
 * before it have been dealt with, and gates are opened only after such a proof where order
 * matters. The last two tests work without the harness: one writes to a broken pipe, the other
 * runs the loop on a runtime of its own and counts threads.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "mcp/test_loop.h"
#include "util/runtime.h"

namespace tovik::mcp {
namespace {

namespace asio = boost::asio;

// The editor edition's loop on pipes.
class LoopHarness : public testing::LoopHarness {
public:
    // These options set only the server info and the tool list, so lines have no length cap, an
    // abandoned call is not cancelled, and no progress token reaches the handler.
    explicit LoopHarness(ToolHandler handler) : testing::LoopHarness(editor_loop_options(), std::move(handler)) {}
};

// Sends its result without ever suspending; the call cases in the table expect that answer ahead
// of the sentinel's. Absent arguments arrive as JSON null and come back as the text "null".
asio::awaitable<void> echo_handler(ToolCall call) {
    call.sender.send(tool_result_text(call.arguments.dump()));
    co_return;
}

// The name becomes part of the generated test's name, so it must be unique in the table and hold
// only letters, digits and underscores.
struct LineCase {
    const char* name;
    std::string request;
    std::string reply;  // empty: no reply at all
};

class LoopReplies : public ::testing::TestWithParam<LineCase> {};

TEST_P(LoopReplies, AnswersLineExactly) {
    const LineCase& c = GetParam();
    LoopHarness h(echo_handler);
    h.send_line(c.request);
    // A ping after the case shows whether the case itself answered.
    h.send_line(R"({"jsonrpc":"2.0","id":"sentinel","method":"ping"})");
    std::string first = h.next_line();
    // Silence is proved without a timeout: replies come in order, so if the sentinel's is the
    // first line, the case wrote nothing.
    if (c.reply.empty()) {
        EXPECT_EQ(first, R"({"jsonrpc":"2.0","id":"sentinel","result":{}})");
    } else {
        EXPECT_EQ(first, c.reply);
        EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":"sentinel","result":{}})");
    }
    // A malformed or unknown request must not stop the loop; it still ends with success when the
    // input does.
    EXPECT_TRUE(h.finish().ok());
}

// Compared as text, so key order counts. The version literal has to follow TOVIK_VERSION, while
// the protocol version is fixed in the loop: the initialize case asks for 2099-01-01 and still
// gets this one.
const std::string kInit =
    R"({"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"互动式反馈收集 MCP","version":"2.0.30"}})";

// A null id counts as no id: an unknown method then gets no reply, while ping answers with a null
// id. Ids must fit a signed 64-bit integer, so -9223372036854775808 passes and
// 18446744073709551615 is a parse error. Error columns count from 1: in the trailing case the
// object takes 40 columns, the space is 41 and the stray x is 42. The cancel notice is silent
// because no call is pending.
INSTANTIATE_TEST_SUITE_P(
    Table, LoopReplies,
    ::testing::Values(
        LineCase{"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        LineCase{"ping_no_id", R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        LineCase{"ping_null_id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        LineCase{"text_id", R"({"jsonrpc":"2.0","id":"7","method":"ping"})", R"({"jsonrpc":"2.0","id":"7","result":{}})"},
        LineCase{"negative_id", R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})",
                 R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})"},
        LineCase{"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
                 R"({"jsonrpc":"2.0","id":1,"result":)" + kInit + "}"},
        LineCase{"initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        LineCase{"initialized_with_id", R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", ""},
        LineCase{"unknown_with_id", R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
                 R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
        LineCase{"unknown_notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", ""},
        LineCase{"unknown_null_id", R"({"jsonrpc":"2.0","id":null,"method":"x"})", ""},
        LineCase{"method_case_matters", R"({"jsonrpc":"2.0","id":1,"method":"PING"})",
                 R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: PING"}})"},
        LineCase{"any_jsonrpc_version", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        LineCase{"blank", " \t ", ""},
        LineCase{"unicode_space_trimmed", "\u3000{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\u00a0",
                 R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        LineCase{"crlf", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        LineCase{"not_json", "hello",
                 R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"}})"},
        LineCase{"trailing", R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
                 R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: trailing characters at line 1 column 42"}})"},
        LineCase{"missing_method", R"({"jsonrpc":"2.0","id":1})",
                 R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: missing field `method` at line 1 column 24"}})"},
        LineCase{"duplicate_key", R"({"jsonrpc":"2.0","method":"ping","method":"ping"})",
                 R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: duplicate field `method` at line 1 column 41"}})"},
        LineCase{"float_id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
                 R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: data did not match any variant of untagged enum RequestId at line 1 column 25"}})"},
        LineCase{"exponent_id", R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})",
                 R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: data did not match any variant of untagged enum RequestId at line 1 column 25"}})"},
        LineCase{"bool_id", R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
                 R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: data did not match any variant of untagged enum RequestId at line 1 column 26"}})"},
        LineCase{"huge_id", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
                 R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: data did not match any variant of untagged enum RequestId at line 1 column 42"}})"},
        LineCase{"method_not_text", R"({"jsonrpc":"2.0","id":1,"method":5})",
                 R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid type: integer `5`, expected a string at line 1 column 34"}})"},
        LineCase{"not_an_object", R"("ping")",
                 R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid type: string \"ping\", expected struct JsonRpcRequest at line 1 column 6"}})"},
        LineCase{"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
                 R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid type: map, expected a string at line 1 column 41"}})"},
        LineCase{"positional", R"(["2.0",4,"ping"])", R"({"jsonrpc":"2.0","id":4,"result":{}})"},
        LineCase{"positional_short", R"(["2.0",4])",
                 R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 9"}})"},
        LineCase{"call_without_params", R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})",
                 R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params: invalid type: null, expected struct ToolCallParams"}})"},
        LineCase{"call_without_name", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"arguments":{}}})",
                 R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params: missing field `name`"}})"},
        LineCase{"call_other_tool", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"other"}})",
                 R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"未知工具: other","type":"text"}],"isError":true}})"},
        LineCase{"call_tovik_back", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"tovik_back","arguments":{"b":1,"a":2}}})",
                 R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"{\"a\":2,\"b\":1}","type":"text"}]}})"},
        LineCase{"call_positional_params", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":["tovik_back"]})",
                 R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"null","type":"text"}]}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Loop, ToolsListCarriesTheToolDefinition) {
    LoopHarness h(echo_handler);
    h.send_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    json reply = json::parse(h.next_line());
    const json& tool = reply["result"]["tools"][0];
    EXPECT_EQ(tool["name"], "tovik_back");
    EXPECT_EQ(tool["inputSchema"]["properties"]["timeout"]["default"], 0);
    // Without a "required" list every argument is optional, which agrees with the table case that
    // calls the tool with no arguments.
    EXPECT_FALSE(tool["inputSchema"].contains("required"));
}

// A handler that waits for the test to release it, then answers with the
// call's "n" argument.
struct Gate {
    std::mutex m;
    // Entry n belongs to the call whose "n" argument is n; fulfilling it lets that call go on.
    std::vector<std::promise<void>> releases;
    // Shared futures, because a handler takes a copy and leaves the original in place.
    std::vector<std::shared_future<void>> waits;
    // Both vectors get their full size here, before a handler can read them. Growing the first one
    // moves its promises, but each future stays tied to its promise's shared state.
    explicit Gate(int n) {
        for (int i = 0; i < n; ++i) {
            releases.emplace_back();
            waits.push_back(releases.back().get_future().share());
        }
    }
};

ToolHandler gated_handler(std::shared_ptr<Gate> gate) {
    return [gate](ToolCall call) -> asio::awaitable<void> {
        // The reference stays good across suspensions because the call is a parameter kept in the
        // coroutine's own frame.
        const json& arguments = call.arguments;
        // A missing "n" means 0. The value indexes the gate unchecked, so it must be below the
        // count given to Gate.
        int n = arguments.value("n", 0);
        // Copied into the frame before the first timer wait. The captured gate lives in the
        // closure, not in the frame, and a task may outlive the loop that owns the closure, so the
        // capture must not be used after suspending.
        auto wait = gate->waits[n];
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex);
        // Polls instead of blocking on the future: a blocked handler would hold a runtime thread
        // that the loop may need for other lines.
        while (wait.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // Has to be set anew each round, since waiting on an expired timer completes at once
            // and the loop would spin.
            t.expires_after(std::chrono::milliseconds(2));
            co_await t.async_wait(asio::use_awaitable);
        }
        // The unsent sender is destroyed with the call and posts an empty outcome, which the loop
        // turns into error -32603.
        if (arguments.value("drop", false)) co_return;  // ends without a result
        call.sender.send(tool_result_text("answer " + std::to_string(n)));
    };
}

// The three closing braces end the arguments, the params and the request. For example,
// call_line(7, 0, true) has the arguments {"n":0,"drop":true}.
std::string call_line(int id, int n, bool drop = false) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"tovik_back","arguments":{"n":)" + std::to_string(n) +
           (drop ? R"(,"drop":true)" : "") + "}}}";
}

TEST(Loop, AnswersOtherRequestsWhileACallIsPending) {
    auto gate = std::make_shared<Gate>(1);
    LoopHarness h(gated_handler(gate));
    h.send_line(call_line(1, 0));
    h.send_line(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    h.send_line(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
    EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
    // Opened only after both ping replies are read. The loop takes a waiting result before the
    // next line, so an earlier release could put this answer ahead of them.
    gate->releases[0].set_value();
    EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"answer 0","type":"text"}]}})");
}

TEST(Loop, NewerCallAbandonsThePendingOne) {
    auto gate = std::make_shared<Gate>(2);
    LoopHarness h(gated_handler(gate));
    h.send_line(call_line(1, 0));
    h.send_line(call_line(2, 1));
    // Its reply shows that both calls have been accepted. Without it, the first result could
    // arrive while its call was still the pending one and be answered.
    h.send_line(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
    // This result carries the loop's call number 1 while number 2 is pending, so it is dropped.
    // The outcome is the same if the second result arrives first.
    gate->releases[0].set_value();  // the abandoned call finishes first
    gate->releases[1].set_value();
    EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"answer 1","type":"text"}]}})");
    EXPECT_TRUE(h.finish().ok());
    // Nothing follows the second answer, so request 1 got no late reply either.
    EXPECT_EQ(h.next_line(), "<eof>");
}

// The unknown tool and the missing params are both refused before the loop replaces its pending
// call, so request 1 keeps its claim to an answer.
TEST(Loop, InvalidCallLeavesThePendingOneAlone) {
    auto gate = std::make_shared<Gate>(1);
    LoopHarness h(gated_handler(gate));
    h.send_line(call_line(1, 0));
    h.send_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})");
    h.send_line(R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})");
    EXPECT_NE(h.next_line().find("未知工具: nope"), std::string::npos);
    EXPECT_NE(h.next_line().find("-32602"), std::string::npos);
    gate->releases[0].set_value();
    EXPECT_NE(h.next_line().find(R"("id":1,"result")"), std::string::npos);
}

TEST(Loop, TaskWithoutResultIsAnInternalError) {
    auto gate = std::make_shared<Gate>(1);
    // A promise may be fulfilled before anyone waits on it; the handler then finds its gate open
    // and goes straight to the drop.
    gate->releases[0].set_value();
    LoopHarness h(gated_handler(gate));
    h.send_line(call_line(7, 0, /*drop=*/true));
    EXPECT_EQ(h.next_line(),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Internal error: tovik_back task terminated unexpectedly"}})");
}

TEST(Loop, EndOfInputLeavesPendingCallUnanswered) {
    auto gate = std::make_shared<Gate>(1);
    LoopHarness h(gated_handler(gate));
    h.send_line(call_line(1, 0));
    // The loop has returned by now and forgotten the call. The result released below lands in an
    // inbox that is no longer read, kept alive by the sender's share of it.
    EXPECT_TRUE(h.finish().ok());
    gate->releases[0].set_value();
    EXPECT_EQ(h.next_line(), "<eof>");
}

TEST(Loop, InvalidUtf8EndsTheLoopWithAnError) {
    LoopHarness h(echo_handler);
    h.send_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    // The bytes 0xff and 0xfe never occur in UTF-8. Unlike bad JSON, this fails in the reader, so
    // it ends the loop and gets no parse error reply.
    h.send("\xff\xfe\n");
    // Events are queued in order, so a good line ahead of the bad one is still answered.
    EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    auto r = h.finish();
    ASSERT_FALSE(r.ok());
    // The reader's message reaches the loop's result unaltered.
    EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
}

TEST(Loop, LastLineWithoutLineFeedAndLongLines) {
    LoopHarness h(echo_handler);
    // Far larger than the reader's 8192-byte buffer: the line takes at least 13 reads to arrive
    // and must be joined again.
    std::string big(100000, 'x');
    h.send_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tovik_back","arguments":")" + big + R"("}})");
    h.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    // Read before the input is closed, because the end of input would discard a call still
    // pending.
    EXPECT_NE(h.next_line().find(big), std::string::npos);
    // The second request has no line feed, so it is handed over only now, when the reader meets
    // the end of input and flushes what it holds, ahead of the end event.
    h.close_input();
    EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST(SendResponse, FailsOnAClosedPipe) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ::close(p[0]);
    // By default, writing to a pipe with no reader kills the process. Ignoring the signal makes
    // the write fail with an error instead; the setting stays in force for later tests in this
    // process.
    signal(SIGPIPE, SIG_IGN);
    auto r = send_response(p[1], success_response(RequestId{int64_t{1}}, json::object()));
    EXPECT_FALSE(r.ok());
    ::close(p[1]);
}

// Threads of this process that bear the input reader's name, from /proc
// (other tests of the same process may start and end threads of their own).
size_t reader_threads() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        // A thread may end between the listing and this read; the read then fails and the thread
        // is not counted.
        std::ifstream comm(e.path() / "comm");
        std::string name;
        // The match must be exact: a reader that has finished its work bears the name with "-end"
        // added and may still be listed for a moment after its join.
        if (std::getline(comm, name) && name == kInputReaderThreadName) ++n;
    }
    return n;
}

// When the loop returns, its input reader has ended too: nothing of it is
// left to wake a runtime that is shut down and destroyed next (which made
// the process crash on its way out now and then).
TEST(Loop, InputReaderHasEndedWhenTheLoopReturns) {
    auto rt = Runtime::multi_thread(2);
    // Taken before the first round so that readers from elsewhere in the process do not count
    // against this loop.
    const size_t before = reader_threads();
    // A reader outliving the loop depends on thread timing, so one round could pass by luck.
    for (int i = 0; i < 50; ++i) {
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        const std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
        // The 41 bytes fit in the pipe's buffer, so this cannot block though nothing reads yet.
        // With the write end closed next, the reader finds the line and then the end of input
        // without waiting.
        ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(in[1]);
        auto r = rt->block_on(run_mcp_loop(in[0], out[1], editor_loop_options(), echo_handler));
        EXPECT_TRUE(r.ok());
        // Checked as soon as the loop returns, with no grace period, since the join must already
        // have happened. It also means that no reader still uses the descriptors closed below.
        ASSERT_EQ(reader_threads(), before) << "a reader thread outlived the loop, round " << i;
        ::close(in[0]);
        ::close(out[0]);
        ::close(out[1]);
    }
}

}  // namespace
}  // namespace tovik::mcp
