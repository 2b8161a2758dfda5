/*
 * Checks how a project folder becomes a display name and title, and how the client's argument list
 * is laid out.
 */
#include "copilot_cli/terminal_launcher.h"

#include <gtest/gtest.h>

namespace tovik::copilot_cli {
namespace {

TEST(TerminalLauncher, ProjectNameAndTitle) {
    // "/a/.." and "/" have no usable last part and come back whole. The last cases cover a
    // two-byte control character, which vanishes, and an invalid byte, which turns into U+FFFD.
    const std::pair<const char*, const char*> cases[] = {
        {"/work/demo", "demo"},   {"/work/demo/", "demo"},     {".", "."},   {"/", "/"},
        {"demo", "demo"},         {"/a/..", "/a/.."},          {"", ""},     {"/w/a\tb\nc\x7f", "abc"},
        {"/w/x\xc2\x85y", "xy"},  {"/w/名前 \"q\";$(x)&#(y)", "名前 \"q\";$(x)&#(y)"},
        {"/w/bad\xff", "bad\xef\xbf\xbd"},
    };
    for (auto [dir, name] : cases) EXPECT_EQ(project_name_of(dir), name) << dir;
    EXPECT_EQ(window_title("demo"), "🐭 Tovik - demo");
}

TEST(TerminalLauncher, ClientCommandKeepsTheNameOneArgument) {
    EXPECT_EQ(client_command("/bin/x", "42", "a b;c"),
              (std::vector<std::string>{"/bin/x", "cli-feedback", "--session-id", "42", "--project-name", "a b;c"}));
    EXPECT_EQ(client_command("/bin/x", "42", "-rf"),
              (std::vector<std::string>{"/bin/x", "cli-feedback", "--session-id", "42", "--project-name=-rf"}));
    // An empty name keeps its place as an empty argument, so the option before it is not left
    // without a value.
    EXPECT_EQ(client_command("/bin/x", "42", ""),
              (std::vector<std::string>{"/bin/x", "cli-feedback", "--session-id", "42", "--project-name", ""}));
    EXPECT_EQ(client_command("/bin/x", "42", "p", "-/f"),
              (std::vector<std::string>{"/bin/x", "cli-feedback", "--session-id", "42", "--project-name", "p",
                                        "--port-dir=-/f"}));
}

}  // namespace
}  // namespace tovik::copilot_cli
