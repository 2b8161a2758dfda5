#include "termkit/width.h"

#include <gtest/gtest.h>

#include "termkit/widgets.h"

namespace tovik::termkit {
namespace {

// The same answers on every build: one table, generated from libutf8proc.
TEST(Width, CharactersAndControls) {
    struct C {
        char32_t c;
        int w;
    } cases[] = {
        {'a', 1},     {' ', 1},     {0x4E2D, 2} /* 中 */, {0xFF21, 2} /* full-width A */,
        {0x0301, 0} /* combining acute */,          {0xFE0F, 0} /* variation selector */,
        {0x200B, 0} /* zero-width space */,         {0x1F600, 2} /* grinning face */,
        {0x1F5BC, 1} /* framed picture, text presentation */,
        {0x3000, 2} /* ideographic space */,        {0xAC00, 2} /* Hangul syllable */,
        {0x231A, 2} /* watch, emoji presentation */, {0x2764, 1} /* heavy heart, text presentation */,
        {0x2060, 0} /* word joiner */,              {0xE0001, 0} /* language tag */,
        {0x20000, 2} /* ideograph of plane 2 */,    {0x3FFFD, 1} /* unassigned: one column */,
        {0x00, 0},    {0x07, 0},    {0x09, 0},      {0x1B, 0},    {0x7F, 0},
        {0x80, 0},    {0x85, 0},    {0x9B, 0},      {0x9F, 0},    {0xA0, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(char_width(c.c), c.w) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(text_width("中文abc"), 7u);
    EXPECT_EQ(text_width("e\xCC\x81"), 1u);  // e + combining acute
}

TEST(Width, DisplayCleaning) {
    struct C {
        std::string in, all, one_line;
    } cases[] = {
        {"plain", "plain", "plain"},
        {"a\x1b]0;title\x07" "b", "a]0;titleb", "a]0;titleb"},
        {"red\x1b[31mtext", "red[31mtext", "red[31mtext"},
        {"tab\tend", "tab    end", "tab    end"},
        {"x\r\ny\n", "x\ny\n", "x y "},
        {"c1 \xC2\x9B" "2J and \xC2\x85 next", "c1 2J and  next", "c1 2J and  next"},
        {"del\x7f!", "del!", "del!"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte"},
        {"中文 🖼️", "中文 🖼️", "中文 🖼️"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_for_display(c.in), c.all) << c.in;
        EXPECT_EQ(clean_line_for_display(c.in), c.one_line) << c.in;
    }
}

std::vector<std::string> wrapped(const std::string& text, uint16_t width) {
    std::vector<std::string> rows;
    for (const auto& l : wrap_line(Line(text), width)) rows.push_back(l.text());
    return rows;
}

TEST(Width, WordWrap) {
    using R = std::vector<std::string>;
    std::string cjk50;
    for (int i = 0; i < 50; ++i) cjk50 += "汉";
    std::string cjk39, cjk11;
    for (int i = 0; i < 39; ++i) cjk39 += "汉";
    for (int i = 0; i < 11; ++i) cjk11 += "汉";
    struct C {
        std::string text;
        uint16_t width;
        R rows;
    } cases[] = {
        {"", 10, {""}},
        {"fits", 10, {"fits"}},
        {"abc def", 5, {"abc ", "def"}},
        {"   indented stays", 12, {"   indented ", "stays"}},
        {"abcdefghij  klm", 10, {"abcdefghij", "klm"}},
        {"abcdefghijkl", 5, {"abcde", "fghij", "kl"}},
        {"ab cdefghijkl", 5, {"ab ", "cdefg", "hijkl"}},
        {"trailing   ", 8, {"trailing"}},
        {cjk50, 78, {cjk39, cjk11}},
        {"中文x", 3, {"中", "文x"}},
        {"a 中", 2, {"a ", "中"}},
        // CJK breaks between any two characters, also right after a Latin
        // word; punctuation stays with its neighbour.
        {"Build 通过了所有测试", 12, {"Build 通过了", "所有测试"}},
        {"see中文", 5, {"see中", "文"}},
        {"中文abc中", 5, {"中文", "abc中"}},
        {"中文abc中", 4, {"中文", "abc", "中"}},
        {"一二，三四", 4, {"一", "二，", "三四"}},
        {"一「二」三", 6, {"一", "「二」", "三"}},
        {"ok 完成。", 6, {"ok 完", "成。"}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrapped(c.text, c.width), c.rows) << c.text << " @" << c.width;

    // Spans keep their styles across the break.
    Line l({Span{"red ", fg(colors::Red)}, Span{"green", fg(colors::Green)}});
    auto rows = wrap_line(l, 6);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], Line({Span{"red ", fg(colors::Red)}}));
    EXPECT_EQ(rows[1], Line({Span{"green", fg(colors::Green)}}));
}

// Emoji tied by U+200D take the columns of one emoji; the joiners and the
// emoji after them none, on the screen as in the measure.
TEST(Width, JoinedEmojiSequences) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    EXPECT_EQ(text_width(family), 2u);
    EXPECT_EQ(text_width("a" + family + "b"), 4u);
    EXPECT_EQ(text_width("\u200D\U0001F469"), 2u);  // a joiner with nothing before it ties nothing
    Buffer b(10, 1);
    EXPECT_EQ(b.set_string(0, 0, "a" + family + "b", Style{}, 10), 4);
    EXPECT_EQ(b.at(1, 0).symbol, family);
    EXPECT_EQ(b.at(3, 0).symbol, "b");
}

TEST(Width, BidiControlsAreDroppedForDisplay) {
    EXPECT_EQ(clean_for_display("abc\u202Eevil\u202C \u2066x\u2069\u200F"), "abcevil x");
    EXPECT_TRUE(is_bidi_control(0x202E));
    EXPECT_FALSE(is_bidi_control(0x200D));
}

}  // namespace
}  // namespace tovik::termkit
