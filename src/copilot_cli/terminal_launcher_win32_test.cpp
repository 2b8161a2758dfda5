// The project name on Windows: both separators, drive roots, and the
// characters cmd cannot carry left out.
#include "copilot_cli/terminal_launcher.h"

#include <gtest/gtest.h>

namespace tovik::copilot_cli {
namespace {

TEST(WindowsTerminalLauncher, ProjectNameAndTitle) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\work\\demo", "demo"},     {"C:\\work\\demo\\", "demo"},  {"C:/work/demo/", "demo"},
        {"C:\\", "C:\\"},               {"C:", "C:"},                  {".", "."},
        {"\\\\host\\share\\p", "p"},    {"C:\\w\\a\"b%c%", "abc"},     {"C:\\w\\R&D;x^(1)", "R&D;x^(1)"},
        {"C:\\w\\名前 x", "名前 x"},
    };
    for (auto [dir, name] : cases) EXPECT_EQ(project_name_of(dir), name) << dir;
    EXPECT_EQ(window_title(project_name_of("C:\\work\\demo")), "🐭 Tovik - demo");
}

}  // namespace
}  // namespace tovik::copilot_cli
