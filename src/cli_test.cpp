/*
 * Runs parse_cli on whole command lines and checks which alternative comes back: a Cli with its
 * command, or a CliExit with its text and code. A std::get on the wrong alternative throws and so
 * fails the test. The help checks search for fragments rather than comparing the whole text, which
 * leaves CLI11's layout free to vary.
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace tovik {
namespace {

// Puts a full path in front as the program argument, so the tests also cover its shortening to the
// file name.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/tools/mcp-ai-tovik");
    return parse_cli(args);
}

TEST(Cli, ParsesEachSubcommand) {
    EXPECT_FALSE(std::get<Cli>(parse({})).command.has_value());
    EXPECT_TRUE(std::holds_alternative<ServerCmd>(*std::get<Cli>(parse({"server"})).command));
    EXPECT_TRUE(std::holds_alternative<AppCmd>(*std::get<Cli>(parse({"app"})).command));
    EXPECT_EQ(std::get<ViewCmd>(*std::get<Cli>(parse({"view", "--url", "http://x/"})).command).url, "http://x/");
    // The value may follow as its own argument or after an equals sign.
    EXPECT_EQ(std::get<ViewCmd>(*std::get<Cli>(parse({"view", "--url=http://y/"})).command).url, "http://y/");

    auto fb = std::get<CliFeedbackCmd>(*std::get<Cli>(parse({"cli-feedback", "--session-id", "s1"})).command);
    EXPECT_EQ(fb.session_id, "s1");
    EXPECT_EQ(fb.project_name, "");
    EXPECT_FALSE(fb.legacy);
    fb = std::get<CliFeedbackCmd>(
        *std::get<Cli>(parse({"cli-feedback", "--session-id", "s1", "--project-name", "p", "--legacy"})).command);
    EXPECT_EQ(fb.project_name, "p");
    EXPECT_TRUE(fb.legacy);

    auto t = std::get<TestCmd>(*std::get<Cli>(parse({"test"})).command);
    EXPECT_FALSE(t.web);
    EXPECT_EQ(t.timeout, 60u);
    t = std::get<TestCmd>(*std::get<Cli>(parse({"test", "--web", "--timeout", "0"})).command);
    EXPECT_TRUE(t.web);
    // Zero is a valid timeout and must not be mistaken for an absent option, which would give 60.
    EXPECT_EQ(t.timeout, 0u);
    t = std::get<TestCmd>(*std::get<Cli>(parse({"test", "--timeout=18446744073709551615"})).command);
    // This is the largest 64-bit value; the refusal test below uses the next number up.
    EXPECT_EQ(t.timeout, 18446744073709551615ull);
}

TEST(Cli, RefusesBadCommandLinesWithExitCode2) {
    // Covers missing required options, malformed or overflowing numbers, unknown names, a second
    // subcommand, a stray word, and an app flag placed after a subcommand.
    for (auto args : std::vector<std::vector<std::string>>{{"view"},
                                                            {"cli-feedback"},
                                                            {"test", "--timeout", "-5"},
                                                            {"test", "--timeout", "1.5"},
                                                            {"test", "--timeout", "18446744073709551616"},
                                                            {"bogus"},
                                                            {"server", "app"},
                                                            {"server", "stray"},
                                                            {"--nope"},
                                                            {"server", "-V"}}) {
        auto r = parse(args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << args.back();
        const auto& e = std::get<CliExit>(r);
        EXPECT_EQ(e.code, 2) << args.back();
        EXPECT_TRUE(e.out.empty());
        // Usage has to show the short name, not the /opt/tools path that was passed in.
        EXPECT_NE(e.err.find("Usage: mcp-ai-tovik"), std::string::npos) << e.err;
    }
}

TEST(Cli, HelpListsVisibleSubcommandsInOrder) {
    auto e = std::get<CliExit>(parse({"--help"}));
    EXPECT_EQ(e.code, 0);
    const std::string& h = e.out;
    EXPECT_NE(h.find("MCP AI Tovik - 智能交互反馈 MCP 服务器"), std::string::npos);
    // Each name must be found after the one before it, which pins the order of declaration. The
    // spaces around a name keep it from matching inside a longer word.
    size_t last = 0;
    for (const char* name : {"server ", "app ", "version ", "copilot-server ", "test ", "help "}) {
        size_t at = h.find(std::string("  ") + name);
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
    // This searches the entire help, so no visible description may contain the word "view" either.
    EXPECT_EQ(h.find("view"), std::string::npos);
    EXPECT_EQ(h.find("cli-feedback"), std::string::npos);
    EXPECT_NE(h.find("启动 MCP 服务器（stdio 模式，供 AI 助手调用）"), std::string::npos);
}

TEST(Cli, HiddenSubcommandsStillHaveHelp) {
    // Both routes to a subcommand's help must agree: the `help` subcommand and the flag.
    for (auto args : std::vector<std::vector<std::string>>{{"help", "view"}, {"view", "--help"}}) {
        auto e = std::get<CliExit>(parse(args));
        EXPECT_EQ(e.code, 0);
        EXPECT_NE(e.out.find("Usage: mcp-ai-tovik view"), std::string::npos) << e.out;
        EXPECT_NE(e.out.find("要加载的 Web UI URL"), std::string::npos);
    }
    auto t = std::get<CliExit>(parse({"test", "-h"}));
    // The 60 comes from the option's default string, not from the bound variable.
    EXPECT_NE(t.out.find("=60"), std::string::npos) << t.out;
}

TEST(Cli, VersionFlag) {
    auto e = std::get<CliExit>(parse({"--version"}));
    // Fixes the version as literal text, so it has to be updated whenever TOVIK_VERSION changes.
    EXPECT_EQ(e.out, "mcp-ai-tovik 2.0.30\n");
    EXPECT_EQ(std::get<CliExit>(parse({"-V"})).out, "mcp-ai-tovik 2.0.30\n");
}

}  // namespace
}  // namespace tovik
