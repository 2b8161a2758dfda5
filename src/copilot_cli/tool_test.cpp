/*
 * Checks the parts of the feedback call that need no terminal or web server: argument reading, the
 * exact text of notifications, the tick schedule, the tool definition and the choice of path. The
 * tick tests carry one counter from call to call, so their expectations depend on the order of the
 * lines.
 */
#include "copilot_cli/tool.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/scoped_env.h"
#include "copilot_cli/mcp_server.h"

namespace tovik::copilot_cli {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(CopilotArguments, DefaultsAndTypes) {
    // Spelled out again rather than shared with the code, so a changed default shows up here.
    const std::string def = "我已完成了您请求的任务。";
    struct Case {
        json args;
        std::string dir, summary;
        std::uint64_t timeout;
    } cases[] = {
        {json(nullptr), ".", def, 172800},
        {json::array({"x"}), ".", def, 172800},
        {{{"project_directory", ""}, {"summary", ""}, {"timeout", 0}}, "", "", 0},
        {{{"project_directory", 1}, {"summary", nullptr}}, ".", def, 172800},
        {{{"timeout", 60}}, ".", def, 60},
        {{{"timeout", 18446744073709551615ull}}, ".", def, 18446744073709551615ull},
        {{{"timeout", -5}}, ".", def, 172800},
        {{{"timeout", 1.5}}, ".", def, 172800},
        {{{"timeout", 60.0}}, ".", def, 172800},
        {{{"timeout", "60"}}, ".", def, 172800},
        {{{"timeout", nullptr}}, ".", def, 172800},
        {{{"summary", "a\\nb"}}, ".", "a\nb", 172800},
        {{{"summary", "a\\rb"}}, ".", "ab", 172800},
        {{{"summary", "a\nb"}}, ".", "a\nb", 172800},
        {{{"summary", "a\\\\nb"}}, ".", "a\\\nb", 172800},
        {{{"project_directory", "rel/../x"}}, "rel/../x", def, 172800},
    };
    // In the "a\\\\nb" case the summary holds two backslashes before the n. Only the second pairs
    // with it, so one backslash stays in front of the line feed.
    for (const auto& c : cases) {
        CopilotArguments a = read_copilot_arguments(c.args);
        EXPECT_EQ(a.project_directory, c.dir) << c.args;
        EXPECT_EQ(a.summary, c.summary) << c.args;
        EXPECT_EQ(a.timeout, c.timeout) << c.args;
    }
}

TEST(CopilotNotifications, Lines) {
    EXPECT_EQ(progress_notification("tok", 3).dump(),
              R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":3,"progressToken":"tok"}})");
    // The token may be an arbitrary JSON value and comes back as an object, not as text. Its keys
    // are printed sorted because this JSON type orders them.
    EXPECT_EQ(progress_notification(json{{"b", 1}, {"a", 2}}, 1).dump(),
              R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1,"progressToken":{"a":2,"b":1}}})");
    // The raw string needs its own delimiter: the text contains a closing parenthesis followed by
    // a quote, which would end a plain one.
    EXPECT_EQ(waiting_keepalive(5).dump(),
              R"x({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"⏳ Waiting for user feedback... (10s)","level":"info","logger":"tovik"}})x");
    EXPECT_EQ(web_keepalive("http://10.0.0.2:8765/?token=t", 10)["params"]["data"],
              "⏳ Waiting for feedback via Web UI: http://10.0.0.2:8765/?token=t (20s)");
    EXPECT_EQ(page_address_message("http://10.0.0.2:8765/?token=t")["params"]["data"],
              "🌐 SSH Web UI: http://10.0.0.2:8765/?token=t — 请告知用户在浏览器中打开此地址提交反馈");
}

// Writes notices compactly, "p" for progress, "w" for waiting and "W" for web, each with its
// number: "p5 w5 ".
std::string kinds(const std::vector<TickNotice>& v) {
    std::string out;
    for (const auto& t : v) {
        out += t.kind == TickNotice::kProgress ? "p" : t.kind == TickNotice::kWaiting ? "w" : "W";
        out += std::to_string(t.number) + " ";
    }
    return out;
}

TEST(CopilotTicks, RegularTicksAndResumeBurst) {
    std::uint64_t n = 0;
    std::string seen;
    for (int i = 0; i < 10; ++i) seen += kinds(next_tick(n, 2s, true, false));
    EXPECT_EQ(seen, "p1 p2 p3 p4 p5 w5 p6 p7 p8 p9 p10 w10 ");
    // 10.9 s is no resume; 11 s is.
    EXPECT_EQ(kinds(next_tick(n, 10900ms, true, false)), "p11 ");
    // The counter stood at 11 after the slow tick, so the burst covers 12 to 14.
    EXPECT_EQ(kinds(next_tick(n, 11s, true, false)), "p12 w12 p13 w13 p14 w14 ");
    EXPECT_EQ(n, 14u);
    // Counting goes on from 14, so the next regular tick is 15, a multiple of five, and carries a
    // keepalive as well.
    EXPECT_EQ(kinds(next_tick(n, 2s, true, false)), "p15 w15 ");
    EXPECT_EQ(kinds(next_tick(n, 2s, true, false)), "p16 ");

    // No token: keepalives only. The web path's regular keepalive is its own;
    // the burst keeps the waiting one.
    n = 0;
    seen.clear();
    // Without a token ticks 1 to 4 send nothing, which leaves only the fifth.
    for (int i = 0; i < 5; ++i) seen += kinds(next_tick(n, 2s, false, true));
    EXPECT_EQ(seen, "W5 ");
    EXPECT_EQ(kinds(next_tick(n, 3600s, false, true)), "w6 w7 w8 ");
}

TEST(CopilotTools, Definition) {
    const json tools = copilot_tool_definitions();
    // Two calls must give the same text.
    EXPECT_EQ(tools.dump(), copilot_tool_definitions().dump());
    EXPECT_EQ(
        tools.dump(),
        R"({"tools":[{"description":"Only user channel. Work -> tovik_back(summary) -> read feedback -> repeat. User cannot see plain replies.","inputSchema":{"properties":{"project_directory":{"default":".","description":"项目目录路径","type":"string"},"summary":{"default":"我已完成了您请求的任务。","description":"AI 工作完成的摘要说明。请使用 Markdown 格式（标题、列表、粗体、代码块等），终端会渲染美化显示","type":"string"},"timeout":{"default":172800,"description":"等待反馈的超时时间（秒），默认 48 小时","type":"integer"}},"type":"object"},"name":"tovik_back"}]})");
    // The limit counts characters, not bytes: the third one here takes three bytes in UTF-8 and is
    // kept whole.
    EXPECT_EQ(truncate_chars("ab字cd", 3), "ab字");
    EXPECT_EQ(truncate_chars("ab", 200), "ab");
}

TEST(CopilotPath, TmuxKeepsTheTerminalInARemoteSession) {
    // A non-empty TMUX settles the question before the remote-session check is reached, so the
    // result does not depend on where the test runs.
    ScopedEnv env("TMUX", "/tmp/tmux-0/default,1,0");
    EXPECT_FALSE(use_web_path());
}

}  // namespace
}  // namespace tovik::copilot_cli
