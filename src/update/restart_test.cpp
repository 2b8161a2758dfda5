#include "update/restart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "base/scoped_env.h"

namespace tovik::update {
namespace {

namespace fs = std::filesystem;

TEST(UpdateRestart, ProgramToStartAfterASwap) {
    const std::set<fs::path> present = {"/opt/tovik/app", "/opt/tovik/app.old", "/opt/x/tool.bin"};
    auto exists = [&](const fs::path& p) { return present.count(p) > 0; };
    struct Case {
        const char* running;
        const char* start;
    } cases[] = {
        {"/opt/tovik/app", "/opt/tovik/app"},
        // The image's name went to the new file (hard-link swap).
        {"/opt/tovik/app (deleted)", "/opt/tovik/app"},
        // The image was renamed aside (rename swap).
        {"/opt/tovik/app.old", "/opt/tovik/app"},
        {"/opt/tovik/app.old (deleted)", "/opt/tovik/app"},
        // No file under the name without ".old": the path itself.
        {"/opt/other/app.old", "/opt/other/app.old"},
        {"/opt/x/tool.bin.old", "/opt/x/tool.bin"},
        // Only the last extension goes, and only ".old".
        {"/opt/tovik/app.older", "/opt/tovik/app.older"},
        {"/opt/tovik/app.old.new", "/opt/tovik/app.old.new"},
        {"/opt/tovik/app (deleted) (deleted)", "/opt/tovik/app (deleted)"},
    };
    for (const auto& c : cases) EXPECT_EQ(restart_candidate(c.running, exists), fs::path(c.start)) << c.running;
}

TEST(UpdateRestart, McpModeByArgumentsAndTerminal) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        bool tty;
        bool mcp;
    } cases[] = {
        {{"/opt/app", "server"}, true, true},
        {{"/opt/app", "server"}, false, true},
        {{"/opt/app", "app"}, false, false},
        {{"/opt/app", "app"}, true, false},
        {{"/opt/app"}, false, true},   // started without a terminal: an editor's server
        {{"/opt/app"}, true, false},
        {{"/opt/app", "test", "--web"}, true, false},
        {{"/opt/app", "test", "--web"}, false, true},
        {{"server"}, true, true},  // the program name counts too
        {{"/opt/app", "app", "server"}, true, true},
        {{"/opt/app", "--app"}, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_mcp_mode(c.args, c.tty), c.mcp) << ::testing::PrintToString(c.args) << " tty=" << c.tty;
    }
}

TEST(UpdateRestart, DesktopOnlyForExactlyTrue) {
    ScopedEnv env;
    struct Case {
        const char* value;  // nullptr: not set
        bool desktop;
    } cases[] = {
        {"true", true}, {nullptr, false}, {"", false}, {"TRUE", false}, {"True", false},
        {"true ", false}, {" true", false}, {"1", false}, {"yes", false}, {"\xff", false},
    };
    for (const auto& c : cases) {
        env.set("MCP_DESKTOP_MODE", c.value);
        EXPECT_EQ(is_desktop_mode(), c.desktop) << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
}  // namespace tovik::update
