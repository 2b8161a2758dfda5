/*
 * Pins down how summary text becomes styled lines and how the input box wraps its text and places
 * the cursor. Both SummaryLines tests are tables that pair a source text with the exact lines or
 * spans, so a change of wording, colour or modifier fails the row concerned. The InputBox test
 * works with terminal columns instead, where a Chinese character counts as two.
 */
#include "copilot_cli/tui_screens.h"

#include <gtest/gtest.h>

namespace tovik::copilot_cli {
namespace {

using tui::Color;
using tui::Line;
using tui::Span;
using tui::Style;
namespace colors = tui::colors;
using tui::fg;
using tui::kBold;
using tui::kCrossedOut;
using tui::kItalic;
using tui::kUnderlined;

const Style W = fg(colors::White);
const Style Code = fg(colors::Green).with_bg(Color::rgb(30, 30, 30));

// The character repeated here takes three bytes in UTF-8, so the result is 120 bytes long but 40
// characters wide.
std::string rule40() {
    std::string r;
    for (int i = 0; i < 40; ++i) r += "─";
    return r;
}

// Many rows come in pairs around one condition: "# Title" is a heading while "#Title" stays plain
// text, and two spaces before a dash make a nested bullet while three make none. A fence left open
// still styles the lines after it as code, and a final newline adds no extra line.
TEST(SummaryLines, LineRules) {
    struct C {
        const char* text;
        std::vector<Line> lines;
    } cases[] = {
        {"# Title", {Line("Title", fg(colors::Yellow).with(kBold | kUnderlined))}},
        {"## A", {Line("A", fg(colors::Cyan).with(kBold | kUnderlined))}},
        {"### Sub", {Line("Sub", fg(colors::Cyan).with(kBold))}},
        {"#Title", {Line("#Title", W)}},
        {" # not at the first column", {Line(" # not at the first column", W)}},
        {"> quoted", {Line({Span{"  ▎ ", fg(colors::DarkGray)}, Span{"quoted", fg(colors::Gray).with(kItalic)}})}},
        {"- item", {Line({Span{"  • ", fg(colors::Cyan)}, Span{"item", W}})}},
        {"* star item", {Line({Span{"  • ", fg(colors::Cyan)}, Span{"star item", W}})}},
        {"  - x", {Line({Span{"    ◦ ", fg(colors::DarkGray)}, Span{"x", W}})}},
        {"   - x", {Line("   - x", W)}},
        {"1. one", {Line({Span{"  1. ", fg(colors::Cyan)}, Span{"one", W}})}},
        {"  12. twelve", {Line({Span{"  12. ", fg(colors::Cyan)}, Span{"twelve", W}})}},
        {"12.5 kg", {Line("12.5 kg", W)}},
        {"1.x", {Line("1.x", W)}},
        {"---", {Line(rule40(), fg(colors::DarkGray))}},
        {"  ***  ", {Line(rule40(), fg(colors::DarkGray))}},
        {"___", {Line(rule40(), fg(colors::DarkGray))}},
        {"```rust\nlet x = 1;\n```\nafter",
         {Line("```rust", fg(colors::DarkGray)), Line("  let x = 1;", fg(colors::Green)),
          Line("```", fg(colors::DarkGray)), Line("after", W)}},
        {"```\n# inside\n- still code", {Line("```", fg(colors::DarkGray)), Line("  # inside", fg(colors::Green)),
                                          Line("  - still code", fg(colors::Green))}},
        {"a\r\nb\n", {Line("a", W), Line("b", W)}},
        {"", {}},
        {"\n", {Line("", W)}},
        {"tab\there \x1b[2Jgone", {Line("tab    here [2Jgone", W)}},
    };
    for (const auto& c : cases) EXPECT_EQ(summary_lines(c.text), c.lines) << c.text;
}

// An unclosed "**" leaves an empty bold span and the rest as plain text, whereas an unclosed
// backquote styles everything after it as code. The star that ends "**b** x*" vanishes, because
// the line already went through inline styling; the same ending in "x*" stays.
TEST(SummaryLines, InlineRules) {
    struct C {
        const char* text;
        std::vector<Span> spans;
    } cases[] = {
        {"a **b** c", {{"a ", W}, {"b", W.with(kBold)}, {" c", W}}},
        {"**b", {{"", W.with(kBold)}, {"b", W}}},
        {"**b** x*", {{"b", W.with(kBold)}, {" x", W}}},
        {"use `make` now", {{"use ", W}, {"make", Code}, {" now", W}}},
        {"empty `` code", {{"empty ", W}, {"", Code}, {" code", W}}},
        {"open `code", {{"open ", W}, {"code", Code}}},
        {"~~old~~ new", {{"old", fg(colors::DarkGray).with(kCrossedOut)}, {" new", W}}},
        {"an *italic* word", {{"an ", W}, {"italic", fg(colors::Gray).with(kItalic)}, {" word", W}}},
        {"*x*", {{"x", fg(colors::Gray).with(kItalic)}}},
        {"中文 **粗体** 完", {{"中文 ", W}, {"粗体", W.with(kBold)}, {" 完", W}}},
        {"**粗", {{"", W.with(kBold)}, {"粗", W}}},
    };
    for (const auto& c : cases) EXPECT_EQ(summary_lines(c.text), std::vector<Line>{Line(c.spans)}) << c.text;
    // No inline rule: a lone star at the end, or a single star.
    EXPECT_EQ(summary_lines("x*"), std::vector<Line>{Line("x*", W)});
    EXPECT_EQ(summary_lines("2 * 3 = 6"), std::vector<Line>{Line("2 * 3 = 6", W)});
}

// The cursor is left after the inserted text, which the expected cursor positions below rely on.
tui::TextArea box(const std::string& text) {
    tui::TextArea t;
    t.insert_text(text);
    return t;
}

TEST(InputBox, HeightAndLayout) {
    EXPECT_EQ(input_box_height(tui::TextArea(), 78), 3);  // clamped to 5 by the view
    EXPECT_EQ(input_box_height(tui::TextArea(), 0), 5);
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += i ? "\nx" : "x";
    // Thirty rows of text and two more for the box give 32.
    EXPECT_EQ(input_box_height(box(thirty), 78), 32);
    std::string cjk50;
    for (int i = 0; i < 50; ++i) cjk50 += "汉";
    // Fifty characters of two columns need 100 columns, so a width of 78 wraps them into two rows,
    // and two more make 4.
    EXPECT_EQ(input_box_height(box(cjk50), 78), 4);

    auto lay = layout_input(box(cjk50), 78);
    ASSERT_EQ(lay.rows.size(), 2u);
    // A row of 78 columns holds 39 wide characters of three bytes each; the other 11 go to the
    // second row and put the cursor at column 22.
    EXPECT_EQ(lay.rows[1], cjk50.substr(39 * 3));
    EXPECT_EQ(lay.cursor_row, 1u);
    EXPECT_EQ(lay.cursor_col, 22u);

    // The cursor sits where its character lands: a wide one that no longer
    // fits starts the next row.
    tui::TextArea t = box("abc汉");
    t.move_left();
    // The cursor now stands before the wide character. "abc" fills three of four columns, and the
    // one left is too narrow for it.
    auto l2 = layout_input(t, 4);
    EXPECT_EQ(l2.rows, (std::vector<std::string>{"abc", "汉"}));
    EXPECT_EQ(l2.cursor_row, 1u);
    EXPECT_EQ(l2.cursor_col, 0u);
    // Tabs take four columns; other controls none.
    auto l3 = layout_input(box("a\tb\x1b" "c"), 20);
    // One column for "a", four for the tab and one each for "b" and "c" make 7. The source literal
    // is split before "c" because a hex escape would otherwise take that letter as another digit.
    EXPECT_EQ(l3.rows, (std::vector<std::string>{"a    bc"}));
    EXPECT_EQ(l3.cursor_col, 7u);
}

}  // namespace
}  // namespace tovik::copilot_cli
