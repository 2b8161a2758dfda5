/*
 * Checks what the terminal screens draw, from text rules up to whole rendered frames. The summary
 * tests compare styled lines span by span, so a changed colour, attribute or split between spans
 * fails them as surely as changed text. The input box tests go from text to wrapped rows, box
 * height and cursor cell, and the view tests share out a screen's rows between its four parts. The
 * help test drives one app through draws and key events in turn, where each step depends on the
 * state the step before it left.
 */
#include "copilot_cli/client/tui/screens.h"

#include <gtest/gtest.h>

namespace tovik::copilot_cli {
namespace {

using termkit::Color;
using termkit::Line;
using termkit::Span;
using termkit::Style;
namespace colors = termkit::colors;
using termkit::fg;
using termkit::kBold;
using termkit::kCrossedOut;
using termkit::kItalic;
using termkit::kUnderlined;

// Body text: the terminal's own foreground colour.
const Style W{};
// Inline code has this background; lines inside a fenced block are expected in plain green without
// it.
const Style Code = fg(colors::Green).with_bg(Color::rgb(30, 30, 30));

// Appends piece by piece because the rule character takes three bytes in UTF-8, so the fill
// constructor of std::string can't repeat it; the result is 40 characters in 120 bytes.
std::string rule40() {
    std::string r;
    for (int i = 0; i < 40; ++i) r += "─";
    return r;
}

// Near misses sit beside the matches to fix where a rule stops. A heading needs its marker in the
// first column and a space after it, and a nested bullet has exactly two leading spaces, so three
// leave the line as plain text. An unclosed fence keeps the rest of the text as code. Of an escape
// sequence only the control byte goes, which leaves "[2J" visible.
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
        {"> quoted", {Line({Span{"  ▎ ", fg(colors::DarkGray)}, Span{"quoted", W.with(kItalic)}})}},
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
    // The source text is streamed into the failure message because the table has no case names.
    for (const auto& c : cases) EXPECT_EQ(summary_lines(c.text), c.lines) << c.text;
}

// A marker that opens and never closes still leaves its mark: "**b" gives an empty bold span and
// then plain "b". A last star vanishes in "**b** x*", where another rule has already matched,
// while "x*" alone keeps it.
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
        {"an *italic* word", {{"an ", W}, {"italic", W.with(kItalic)}, {" word", W}}},
        {"*x*", {{"x", W.with(kItalic)}}},
        {"中文 **粗体** 完", {{"中文 ", W}, {"粗体", W.with(kBold)}, {" 完", W}}},
        {"**粗", {{"", W.with(kBold)}, {"粗", W}}},
    };
    // Each table entry is a single line of text, so its spans are wrapped into one Line.
    for (const auto& c : cases) EXPECT_EQ(summary_lines(c.text), std::vector<Line>{Line(c.spans)}) << c.text;
    // No inline rule: a lone star at the end, or a single star.
    EXPECT_EQ(summary_lines("x*"), std::vector<Line>{Line("x*", W)});
    EXPECT_EQ(summary_lines("2 * 3 = 6"), std::vector<Line>{Line("2 * 3 = 6", W)});
}

// Inserting leaves the cursor behind the last character, which the cursor positions expected below
// rely on.
termkit::TextArea box(const std::string& text) {
    termkit::TextArea t;
    t.insert_text(text);
    return t;
}

TEST(InputBox, HeightAndLayout) {
    // An empty box still has one row of text, and two more rows surround the text: 1 + 2 = 3, and
    // 30 lines give 32.
    EXPECT_EQ(input_box_height(termkit::TextArea(), 78), 3);  // clamped to 5 by the view
    // With no columns to wrap into, the height is a fixed 5.
    EXPECT_EQ(input_box_height(termkit::TextArea(), 0), 5);
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += i ? "\nx" : "x";
    EXPECT_EQ(input_box_height(box(thirty), 78), 32);
    std::string cjk50;
    for (int i = 0; i < 50; ++i) cjk50 += "汉";
    // Each character is two columns wide, so 39 fill a row of 78 and the other 11 go to a second
    // row: 2 + 2 = 4.
    EXPECT_EQ(input_box_height(box(cjk50), 78), 4);

    auto lay = layout_input(box(cjk50), 78);
    ASSERT_EQ(lay.rows.size(), 2u);
    // The offset is in bytes, three for each of the 39 characters on the first row.
    EXPECT_EQ(lay.rows[1], cjk50.substr(39 * 3));
    EXPECT_EQ(lay.cursor_row, 1u);
    // The 11 characters on the second row take 22 columns, and the cursor follows them.
    EXPECT_EQ(lay.cursor_col, 22u);

    // The cursor sits where its character lands: a wide one that no longer
    // fits starts the next row.
    termkit::TextArea t = box("abc汉");
    // Puts the cursor in front of the wide character. "abc" leaves one of the four columns free,
    // too few for it, so both move to the next row.
    t.move_left();
    auto l2 = layout_input(t, 4);
    EXPECT_EQ(l2.rows, (std::vector<std::string>{"abc", "汉"}));
    EXPECT_EQ(l2.cursor_row, 1u);
    EXPECT_EQ(l2.cursor_col, 0u);
    // Tabs take four columns; other controls none.
    auto l3 = layout_input(box("a\tb\x1b" "c"), 20);
    // The literal above is split in two because "c" is a hex digit and would otherwise become part
    // of the escape.
    EXPECT_EQ(l3.rows, (std::vector<std::string>{"a    bc"}));
    // One column for "a", four for the tab and one each for "b" and "c" make 7.
    EXPECT_EQ(l3.cursor_col, 7u);
}

// The table walks the height down to show the order in which parts shrink. With 16 rows and a box
// of 12, the status and bottom lines take 2 and the summary holds 5, which leaves the box 9.
TEST(InputView, RowsGiveWaySummaryFirst) {
    struct C {
        uint16_t height, box;
        InputViewRows rows;  // status, summary, box, bottom
    } cases[] = {
        {24, 5, {1, 17, 5, 1}},
        {24, 12, {1, 10, 12, 1}},
        {19, 12, {1, 5, 12, 1}},
        {16, 12, {1, 5, 9, 1}},   // the box's extra rows go while the summary keeps five
        {12, 5, {1, 5, 5, 1}},
        {8, 5, {1, 1, 5, 1}},     // then the summary gives way
        {8, 12, {1, 1, 5, 1}},
        {7, 5, {1, 0, 5, 1}},
        {6, 5, {1, 0, 4, 1}},     // then the box, down to one line of text
        {5, 5, {1, 0, 3, 1}},
        {4, 5, {1, 0, 3, 0}},     // then the bottom line, then the status bar
        {3, 5, {0, 0, 3, 0}},
        {1, 5, {0, 0, 1, 0}},
        {0, 5, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const InputViewRows r = input_view_rows(c.height, c.box);
        EXPECT_EQ(r, c.rows) << c.height << " rows, box " << c.box << ": " << r.status << "/" << r.summary << "/"
                             << r.box << "/" << r.bottom;
        // The parts fill the screen exactly, with no row left over or given twice, even at height
        // 0.
        EXPECT_EQ(r.status + r.summary + r.box + r.bottom, c.height);
    }
}

TEST(InputView, HelpFitsAt80x24AndScrollsWhenSmaller) {
    TuiApp app = new_tui_app("p", 1, InputHistory{});
    begin_exchange(app, "s", std::make_shared<std::atomic<bool>>(true));
    app.view = TuiView::Help;
    // Draws into an off-screen buffer and returns its text. The newline after each row keeps a
    // search from matching across two rows. The app is captured by reference, so what a draw
    // stores in it is there for the next key event.
    auto draw = [&](uint16_t w, uint16_t h) {
        Frame f{termkit::Buffer(w, h), std::nullopt};
        render_tui(f, app);
        std::string all;
        for (uint16_t y = 0; y < h; ++y) all += f.buffer.row_text(y) + "\n";
        return all;
    };
    // At this size the whole help is visible, so there is nothing to scroll and no scroll hint.
    std::string big = draw(80, 24);
    EXPECT_NE(big.find("@image:路径"), std::string::npos);
    EXPECT_NE(big.find("操作方式"), std::string::npos);
    EXPECT_EQ(app.help_scroll_max, 0);
    EXPECT_EQ(big.find("滚动"), std::string::npos);

    std::string small = draw(60, 12);
    EXPECT_EQ(app.help_scroll_max, 10);
    EXPECT_NE(small.find("↑↓ 滚动"), std::string::npos);
    EXPECT_EQ(small.find("@image:路径"), std::string::npos);
    // The offset is read before another draw, so the key handler itself has to stop at the limit
    // of 10 that the last draw stored.
    for (int i = 0; i < 4; ++i) handle_tui_event(app, termkit::KeyEvent{termkit::KeyCode::PageDown, 0, 0, 0});
    EXPECT_EQ(app.help_scroll, 10);
    // At the full offset the text that was cut off before comes into view.
    EXPECT_NE(draw(60, 12).find("@image:路径"), std::string::npos);
    handle_tui_event(app, termkit::KeyEvent{termkit::KeyCode::Up, 0, 0, 0});
    EXPECT_EQ(app.help_scroll, 9);
}

}  // namespace
}  // namespace tovik::copilot_cli
