// The shared MCP loop under this edition's options, beside the editor's, on
// pipes: the name it gives, the tool it lists, the line cap, the pending
// call told to stop when a newer call or the input's end gives it up, and
// the progress token handed to the call.
#include "copilot_cli/mcp_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "copilot_cli/tool.h"
#include "mcp/test_loop.h"

namespace tovik::copilot_cli {
namespace {

namespace asio = boost::asio;
using mcp::testing::LoopHarness;
using nlohmann::json;

const std::string kPingOk = R"({"jsonrpc":"2.0","id":"sentinel","result":{}})";
const std::string kSentinel = R"({"jsonrpc":"2.0","id":"sentinel","method":"ping"})";

struct Edition {
    const char* name;
    mcp::LoopOptions (*options)();
};
const Edition kEditions[] = {{"copilot", copilot_loop_options}, {"editor", mcp::editor_loop_options}};

asio::awaitable<void> echo_handler(mcp::ToolCall call) {
    call.sender.send(mcp::tool_result_text(call.arguments.dump()));
    co_return;
}

TEST(CopilotLoop, InitializeNamesThisEditionAndListsItsTool) {
    LoopHarness h(copilot_loop_options(), echo_handler);
    h.send_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})");
    json init = json::parse(h.next_line());
    EXPECT_EQ(init["id"], 1);
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "Tovik");
    EXPECT_EQ(init["result"]["serverInfo"]["version"], mcp::editor_loop_options().server.version);
    EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");

    h.send_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    json list = json::parse(h.next_line());
    EXPECT_EQ(list["result"], copilot_tool_definitions());
    const json& tool = list["result"]["tools"][0];
    EXPECT_EQ(tool["name"], "tovik_back");
    const json& props = tool["inputSchema"]["properties"];
    EXPECT_EQ(props["project_directory"]["default"], ".");
    EXPECT_EQ(props["summary"]["default"], "我已完成了您请求的任务。");
    EXPECT_EQ(props["timeout"]["default"], kDefaultTimeout);
    EXPECT_FALSE(tool["inputSchema"].contains("required"));
    // The editor edition's list is another one.
    EXPECT_NE(list["result"], mcp::editor_loop_options().tools);
    EXPECT_TRUE(h.finish().ok());
}

// A ping of exactly `bytes` bytes: the padding is white space inside the
// object, so it counts toward the cap.
std::string ping_of_size(std::size_t bytes, const char* id) {
    std::string head = std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping")";
    return head + std::string(bytes - head.size() - 1, ' ') + "}";
}

TEST(CopilotLoop, OnlyThisEditionDropsLinesOverTheCap) {
    struct Case {
        const char* name;
        std::string line;
        bool copilot_answers, editor_answers;
    };
    const Case cases[] = {
        {"at the cap", ping_of_size(kMaxLineBytes, "1"), true, true},
        {"one byte over", ping_of_size(kMaxLineBytes + 1, "1"), false, true},
        {"over only with the white space around it", std::string(kMaxLineBytes, ' ') + ping_of_size(64, "1") + "\t",
         true, true},
    };
    for (const auto& edition : kEditions) {
        for (const auto& c : cases) {
            const bool answers = edition.options == copilot_loop_options ? c.copilot_answers : c.editor_answers;
            LoopHarness h(edition.options(), echo_handler);
            h.send_line(c.line);
            h.send_line(kSentinel);
            if (answers) EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":1,"result":{}})") << edition.name << ": " << c.name;
            EXPECT_EQ(h.next_line(), kPingOk) << edition.name << ": " << c.name;
            EXPECT_TRUE(h.finish().ok()) << edition.name << ": " << c.name;
        }
    }
}

// Keeps each call's token and its unsent result, so the call stays
// pending; the test waits until a call's task has run that far.
struct HeldCalls {
    std::mutex m;
    std::condition_variable changed;
    std::vector<CancelToken> tokens;
    std::vector<mcp::ToolResultSender> senders;

    // Waits for the n-th call's task; false after a generous deadline.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(m);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return tokens.size() >= n; });
    }
    bool cancelled(std::size_t i) {
        std::lock_guard lock(m);
        return tokens.at(i).cancelled();
    }
    void release() {
        std::lock_guard lock(m);
        senders.clear();
    }
};

mcp::ToolHandler holder(std::shared_ptr<HeldCalls> held) {
    return [held](mcp::ToolCall call) -> asio::awaitable<void> {
        {
            std::lock_guard lock(held->m);
            held->tokens.push_back(call.cancel);
            held->senders.push_back(std::move(call.sender));
        }
        held->changed.notify_all();
        co_return;
    };
}

std::string call_line(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"tovik_back","arguments":{}}})";
}

TEST(CopilotLoop, OnlyThisEditionStopsTheCallItGivesUp) {
    for (const auto& edition : kEditions) {
        SCOPED_TRACE(edition.name);
        const bool stops = edition.options == copilot_loop_options;
        auto held = std::make_shared<HeldCalls>();
        LoopHarness h(edition.options(), holder(held));
        h.send_line(call_line(1));
        ASSERT_TRUE(held->wait_for(1));
        EXPECT_FALSE(held->cancelled(0));
        // The loop gives the first call up before the second one's task
        // starts.
        h.send_line(call_line(2));
        ASSERT_TRUE(held->wait_for(2));
        EXPECT_EQ(held->cancelled(0), stops);
        EXPECT_FALSE(held->cancelled(1));
        h.send_line(kSentinel);
        EXPECT_EQ(h.next_line(), kPingOk);  // neither call was answered
        // The end of input gives the second one up.
        EXPECT_TRUE(h.finish().ok());
        EXPECT_EQ(held->cancelled(1), stops);
        EXPECT_EQ(h.next_line(), "<eof>");
        held->release();  // while the runtime still runs
    }
}

// A call that answers with the progress token it was handed, or "none".
asio::awaitable<void> progress_echo(mcp::ToolCall call) {
    call.sender.send(mcp::tool_result_text(call.progress_token ? call.progress_token->dump() : "none"));
    co_return;
}

TEST(CopilotLoop, OnlyThisEditionHandsTheProgressTokenToTheCall) {
    struct Case {
        const char* name;
        std::string params_meta;  // the text after "params": {..., "_meta":
        std::string copilot_sees;
    };
    const Case cases[] = {
        {"a text token", R"({"progressToken":"tok-1"})", R"("tok-1")"},
        {"a number token", R"({"progressToken":7})", "7"},
        {"an object token kept as it is", R"({"progressToken":{"a":[1]}})", R"({"a":[1]})"},
        {"meta without a token", R"({"other":1})", "none"},
        {"meta that is not an object", R"("tok")", "none"},
        {"no meta", "", "none"},
    };
    for (const auto& edition : kEditions) {
        const bool passes = edition.options == copilot_loop_options;
        LoopHarness h(edition.options(), progress_echo);
        int id = 0;
        for (const auto& c : cases) {
            std::string params = R"({"name":"tovik_back","arguments":{})";
            if (!c.params_meta.empty()) params += R"(,"_meta":)" + c.params_meta;
            params += "}";
            h.send_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":"tools/call","params":)" +
                        params + "}");
            json reply = json::parse(h.next_line());
            EXPECT_EQ(reply["id"], id) << edition.name << ": " << c.name;
            EXPECT_EQ(reply["result"]["content"][0]["text"], passes ? c.copilot_sees : "none")
                << edition.name << ": " << c.name;
        }
        EXPECT_TRUE(h.finish().ok());
    }
}

}  // namespace
}  // namespace tovik::copilot_cli
