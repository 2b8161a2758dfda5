// The plain summary of the line-mode client on Windows: wrapped behind the
// margin, one blank line between blocks, controls removed.
#include "copilot_cli/client/line_mode/markdown.h"

#include <gtest/gtest.h>

namespace tovik::copilot_cli::line_mode {
namespace {

TEST(WindowsPlainSummary, Cases) {
    struct Case {
        const char* md;
        size_t width;
        const char* want;
    } cases[] = {
        {"", 78, ""},
        {"one two three four", 10, "  one two\n  three\n  four\n"},
        {"一二三四五六七", 10, "  一二三四\n  五六七\n"},
        {"abcdefghijkl", 8, "  abcdef\n  ghijkl\n"},
        {"# Title\n**bold**", 78, "  # Title\n  **bold**\n"},
        {"a\n\n\n\nb\n\n", 78, "  a\n\n  b\n"},
        {"a\x1b]0;t\x07z\x7f\xc2\x9b!", 78, "  a]0;tz!\n"},
        {"tab\there  ", 78, "  tab    here\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_markdown(c.md, c.width), c.want) << c.md;
}

}  // namespace
}  // namespace tovik::copilot_cli::line_mode
