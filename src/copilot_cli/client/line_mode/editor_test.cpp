#include "copilot_cli/client/line_mode/editor.h"

#include <gtest/gtest.h>

namespace tovik::copilot_cli::line_mode {
namespace {

TEST(LineEditor, BackspaceErasesTheColumnsTheCharacterTook) {
    struct C {
        std::string text;
        std::string left;
        size_t columns;
    } cases[] = {
        {"xa", "x", 1},
        {"x中", "x", 2},
        {"xé", "x", 1},             // é as one character: one column
        {"xe\xCC\x81", "x", 1},     // e and a combining accent: one cell, both go
        {"x🙂", "x", 2},
        {"x\U0001F468\u200D\U0001F469\u200D\U0001F467", "x", 2},  // a joined family shows as one emoji
        {"x\n", "x", 1},            // a line break shows as one arrow
        {"x\t", "x", 4},            // a tab as four blanks
        {"x\x07", "", 1},           // a control shows nothing: the x goes with it
        {"", "", 0},
    };
    for (const auto& c : cases) {
        std::string t = c.text;
        EXPECT_EQ(erase_last_shown_char(t), c.columns) << c.text;
        EXPECT_EQ(t, c.left) << c.text;
    }
    // Three Backspaces after "xa中é" leave the x, on screen as in the text.
    std::string t = "xa中é";
    size_t erased = 0;
    for (int i = 0; i < 3; ++i) erased += erase_last_shown_char(t);
    EXPECT_EQ(t, "x");
    EXPECT_EQ(erased, 4u);
}

TEST(LineEditor, LineBreaksShowAsArrows) {
    EXPECT_EQ(mark_line_breaks("a\nb\r\nc"), "a↵b↵↵c");
}

}  // namespace
}  // namespace tovik::copilot_cli::line_mode
