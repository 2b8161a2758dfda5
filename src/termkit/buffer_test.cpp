#include "termkit/buffer.h"

#include <gtest/gtest.h>

#include "termkit/layout.h"
#include "termkit/widgets.h"

namespace tovik::termkit {
namespace {

TEST(Buffer, WideCharactersAndOverwrites) {
    Buffer b(6, 1);
    b.set_string(0, 0, "a中b", Style{}, 6);
    EXPECT_EQ(b.row_text(0), "a中b  ");
    EXPECT_EQ(b.at(2, 0).width, 0);
    // Writing into the right half of 中 blanks its left half.
    b.set_string(2, 0, "x", Style{}, 1);
    EXPECT_EQ(b.row_text(0), "a xb  ");
    // A wide character that does not fit whole is left out.
    Buffer c(3, 1);
    EXPECT_EQ(c.set_string(0, 0, "ab中", Style{}, 3), 2);
    EXPECT_EQ(c.row_text(0), "ab ");
    // Zero-width characters join the character before them.
    Buffer d(3, 1);
    d.set_string(0, 0, "🖼️x", Style{}, 3);
    EXPECT_EQ(d.at(0, 0).symbol, "🖼️");
    EXPECT_EQ(d.row_text(0), "🖼️x ");
}

TEST(ScreenWriter, WritesOnlyTheDifference) {
    ScreenWriter w;
    Buffer a(10, 2);
    a.set_string(0, 0, "hello", fg(colors::Cyan).with(kBold), 10);
    std::string first = w.frame(a, std::nullopt);
    EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(first.find("\x1b[0;1;36mhello"), std::string::npos);

    // The same frame again writes nothing at all.
    EXPECT_EQ(w.frame(a, std::nullopt), "");

    // One changed cell: a move there and the character; the cursor shown.
    Buffer b = a;
    b.set_string(1, 1, "Z", fg(Color::rgb(1, 2, 3)), 1);
    std::string one = w.frame(b, Position{3, 0});
    EXPECT_EQ(one, "\x1b[0m\x1b[2;2H\x1b[0;38;2;1;2;3mZ\x1b[0m\x1b[1;4H\x1b[?25h");

    // Nothing changed: nothing written, the cursor left where it is.
    EXPECT_EQ(w.frame(b, Position{3, 0}), "");
    // Only the cursor moved: the move alone.
    EXPECT_EQ(w.frame(b, Position{4, 1}), "\x1b[2;5H");
    // A cell changes under a shown cursor: hidden while drawing, shown after.
    Buffer d = b;
    d.set_string(0, 1, "Q", Style{}, 1);
    EXPECT_EQ(w.frame(d, Position{4, 1}), "\x1b[?25l\x1b[0m\x1b[2;1HQ\x1b[0m\x1b[2;5H\x1b[?25h");
    // The cursor goes: hidden, nothing else.
    EXPECT_EQ(w.frame(d, std::nullopt), "\x1b[?25l");
    EXPECT_EQ(w.frame(d, std::nullopt), "");
    // After invalidate() the next frame is drawn whole.
    w.invalidate();
    EXPECT_NE(w.frame(d, std::nullopt).find("\x1b[2J"), std::string::npos);

    // After a wide character, and after one with a variation selector, the
    // next cell is placed explicitly.
    Buffer c(10, 1);
    c.set_string(0, 0, "中x🖼️y", Style{}, 10);
    ScreenWriter w2;
    std::string wide = w2.frame(c, std::nullopt);
    EXPECT_NE(wide.find("中\x1b[1;3Hx"), std::string::npos) << wide;
    EXPECT_NE(wide.find("🖼️\x1b[1;5Hy"), std::string::npos) << wide;
}

TEST(ScreenWriter, StylesAsSgr) {
    EXPECT_EQ(sgr(Style{}), "\x1b[0m");
    EXPECT_EQ(sgr(fg(colors::Red)), "\x1b[0;31m");
    EXPECT_EQ(sgr(fg(colors::Gray).with(kItalic)), "\x1b[0;3;37m");
    EXPECT_EQ(sgr(fg(colors::DarkGray).with(kCrossedOut)), "\x1b[0;9;90m");
    EXPECT_EQ(sgr(fg(colors::White).with(kBold | kUnderlined)), "\x1b[0;1;4;97m");
    EXPECT_EQ(sgr(fg(colors::Green).with_bg(Color::rgb(30, 30, 30))), "\x1b[0;32;48;2;30;30;30m");
}

TEST(Layout, Splits) {
    using C = Constraint;
    auto v = split(Rect{0, 0, 80, 24}, Direction::Vertical, {C::length(1), C::min(5), C::length(5), C::length(1)});
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], (Rect{0, 0, 80, 1}));
    EXPECT_EQ(v[1], (Rect{0, 1, 80, 17}));
    EXPECT_EQ(v[2], (Rect{0, 18, 80, 5}));
    EXPECT_EQ(v[3], (Rect{0, 23, 80, 1}));
    // Too small: the longest fixed chunk gives way before the minimum.
    auto s = split(Rect{0, 0, 80, 10}, Direction::Vertical, {C::length(1), C::min(5), C::length(5), C::length(1)});
    EXPECT_EQ(s[1].height, 5);
    EXPECT_EQ(s[2].height, 3);
    EXPECT_EQ(s[3], (Rect{0, 9, 80, 1}));
    // Tiny: chunks stay inside the area.
    auto t = split(Rect{0, 0, 80, 2}, Direction::Vertical, {C::length(1), C::min(5), C::length(5), C::length(1)});
    for (const auto& r : t) EXPECT_LE(r.bottom(), 2);
    EXPECT_EQ(centered(Rect{0, 0, 80, 24}, 60, 70), (Rect{16, 4, 48, 16}));
}

}  // namespace
}  // namespace tovik::termkit
