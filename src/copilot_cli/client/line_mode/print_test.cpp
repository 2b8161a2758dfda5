/*
 * Checks the line-mode printing, the history pager and the line-break marking by comparing the
 * text they produce with exact strings. Each Output is built on -1 and its text is read back in
 * memory, so the assertions need no terminal. Escape sequences are stripped before layout is
 * compared, and rule characters are counted by searching for their UTF-8 bytes. The pager tests
 * feed a fixed key string through run_pager and read back the headers of the pages drawn, which
 * shows both the path taken and the number of redraws.
 */
#include "copilot_cli/client/line_mode/print.h"

#include <gtest/gtest.h>

#include <vector>

#include "copilot_cli/client/line_mode/editor.h"

namespace tovik::copilot_cli::line_mode {
namespace {

// Drops everything from an escape byte up to the next 'm'. The inner loop stops on that 'm' and
// the outer increment steps over it; a sequence without an 'm' swallows the rest of the text.
std::string plain(std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b') {
            while (i < s.size() && s[i] != 'm') ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

// Counts matches that do not overlap. `what` must not be empty, since the search moves on by its
// length.
size_t count(std::string_view s, std::string_view what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + what.size())) ++n;
    return n;
}

TEST(LineModePrint, RuleAndHintRuleWidths) {
    struct Case {
        // The rule is four columns narrower than the terminal and stops growing at 76; the hint
        // rule is 20 shorter again. Width 50 gives 46 and 26, width 24 gives 20 and 0, and width 3
        // ends at 0 instead of wrapping below it.
        size_t width, rule, hint;
    } cases[] = {{80, 76, 56}, {50, 46, 26}, {60, 56, 36}, {200, 76, 56}, {24, 20, 0}, {3, 0, 0}};
    for (const auto& c : cases) {
        Output rule(-1), hint(-1);
        print_rule(rule, c.width);
        print_hint_rule(hint, c.width, "Enter 提交 · /help");
        rule.flush();
        hint.flush();
        EXPECT_EQ(count(rule.text(), "─"), c.rule) << c.width;
        EXPECT_EQ(count(hint.text(), "─"), c.hint) << c.width;
        EXPECT_EQ(plain(hint.text()), "  " + [&] {
            std::string r;
            for (size_t i = 0; i < c.hint; ++i) r += "─";
            return r;
        }() + " Enter 提交 · /help\n") << c.width;
    }
    Output o(-1);
    print_rule(o, 80);
    // Two spaces of indent and the five bytes of the colour sequence make the seven compared here.
    EXPECT_EQ(o.text().substr(0, 7), "  \x1b[90m");
}

TEST(LineModePrint, AnswerPreviewCutsAt500BytesOnACharacterBoundary) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {std::string(500, 'a'), std::string(500, 'a')},
        {std::string(501, 'a'), std::string(500, 'a') + "..."},
        // Bytes 500 and 501 inside one three-byte character.
        {std::string(498, 'a') + "中", std::string(498, 'a') + "..."},
        {std::string(497, 'a') + "中", std::string(497, 'a') + "中"},
    };
    // With 498 letters and one three-byte character the text is 501 bytes, so the cut falls back
    // to 498; with 497 letters it is exactly 500 and stays whole.
    for (const auto& c : cases) EXPECT_EQ(pager_answer_preview(c.text), c.want) << c.text.size();
}

// Each summary has four lines, one more than a page shows, and starts with a CRLF break, so the
// shortening and the line-end handling are both exercised.
std::deque<SubmissionRecord> records(int n) {
    std::deque<SubmissionRecord> out;
    for (int i = 1; i <= n; ++i)
        out.push_back({"summary " + std::to_string(i) + "\r\nline 2\nline 3\nline 4", "answer " + std::to_string(i), "01-02 03:04"});
    return out;
}

// Runs the pager with scripted keys; gives the plain text and the header
// of every page drawn.
struct PagerRun {
    std::string text;
    std::vector<std::string> headers;
};
PagerRun run_pager(const std::deque<SubmissionRecord>& recs, std::string_view command, std::u32string keys) {
    Output out(-1);
    size_t next = 0;
    show_history_pager(out, [] { return size_t{80}; }, recs, command, [&]() -> std::optional<char32_t> {
        // Running out of keys looks to the pager like Ctrl+C, so a script without a leaving key
        // still ends.
        if (next >= keys.size()) return std::nullopt;
        return keys[next++];
    });
    out.flush();
    PagerRun r{plain(out.text()), {}};
    // One header is collected per drawn page, so a key that redraws the same page shows up as a
    // repeated entry.
    for (size_t p = r.text.find("历史记录 ["); p != std::string::npos; p = r.text.find("历史记录 [", p + 1))
        r.headers.push_back(r.text.substr(p, r.text.find('\n', p) - p));
    return r;
}

TEST(LineModePager, StartPageAndKeys) {
    // Three records to a page: 1 to 3, 4 to 6, and 7 alone. Without a usable page number the pager
    // opens on the last page, as it does for 0, 9 and x.
    auto seven = records(7);
    struct Case {
        const char* command;
        std::u32string keys;
        std::vector<std::string> headers;
    } cases[] = {
        {"/his", U"q", {"历史记录 [3/3]"}},
        {"/his 2", U"q", {"历史记录 [2/3]"}},
        {"/his +1", U"\n", {"历史记录 [1/3]"}},
        {"/his 0", U"q", {"历史记录 [3/3]"}},
        {"/his 9", U"q", {"历史记录 [3/3]"}},
        {"/his x", U"q", {"历史记录 [3/3]"}},
        {"/His", U"q", {"历史记录 [3/3]"}},
        {"/his", U"ppp", {"历史记录 [3/3]", "历史记录 [2/3]", "历史记录 [1/3]", "历史记录 [1/3]"}},
        {"/his 1", U"n>d", {"历史记录 [1/3]", "历史记录 [2/3]", "历史记录 [3/3]", "历史记录 [3/3]"}},
        {"/his", U"<a", {"历史记录 [3/3]", "历史记录 [2/3]", "历史记录 [1/3]"}},
        {"/his", U"109 N", {"历史记录 [3/3]", "历史记录 [1/3]", "历史记录 [1/3]", "历史记录 [1/3]", "历史记录 [1/3]", "历史记录 [1/3]"}},
    };
    // In the last case '1' jumps to the first page, and the four keys after it each redraw that
    // page without moving, the capital N included.
    for (const auto& c : cases) EXPECT_EQ(run_pager(seven, c.command, c.keys).headers, c.headers) << c.command;

    auto first = run_pager(seven, "/his", U"ppp");
    // Of the three presses from page 3, two move and the third meets the edge, hence a single
    // notice.
    EXPECT_EQ(count(first.text, "  (已是第一页)\n"), 1u);
    auto last = run_pager(seven, "/his", U"n");
    EXPECT_EQ(count(last.text, "  (已是最后一页)\n"), 1u);
}

TEST(LineModePager, PageContentAndKeyLine) {
    auto seven = records(7);
    auto page3 = run_pager(seven, "/his", U"q").text;
    std::string rule;
    for (int i = 0; i < 76; ++i) rule += "─";
    EXPECT_EQ(page3, "\n  " + rule + "\n\n  ▌ 历史记录 [3/3]\n\n  #7 01-02 03:04\n    summary 7\n    line 2\n    line 3...\n"
                     "    → answer 7\n\n  " + rule + "\n  p 上一页  |  q 返回\n\n");
    auto page2 = run_pager(seven, "/his 2", U"q").text;
    EXPECT_NE(page2.find("#4 01-02"), std::string::npos);
    EXPECT_NE(page2.find("#6 01-02"), std::string::npos);
    EXPECT_EQ(page2.find("#7 01-02"), std::string::npos);
    EXPECT_NE(page2.find("  p 上一页  |  n 下一页  |  q 返回\n"), std::string::npos);
    EXPECT_NE(page2.find("    → answer 5\n\n  #6"), std::string::npos);

    auto single = run_pager(records(3), "/his", U"q").text;
    EXPECT_NE(single.find("\n  q 返回\n"), std::string::npos);
    EXPECT_EQ(single.find("上一页"), std::string::npos);

    // Ctrl+C (no key) leaves without the final line end.
    auto left = run_pager(records(1), "/his", U"");
    // The tail is nine bytes: two for "q ", six for the two characters and one line end. Leaving
    // with q adds a further empty line, as the page 3 text above shows.
    EXPECT_EQ(left.text.substr(left.text.size() - 9), "q 返回\n");

    // With no records the notice is the entire output: no rule, header or key line.
    EXPECT_EQ(run_pager({}, "/his", U"q").text, "\n  ○ 暂无历史记录\n\n");
}

TEST(LineModeEditor, MarkLineBreaks) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", ""}, {"a\nb", "a↵b"}, {"a\r\nb\r\n", "a↵↵b↵↵"}, {"\r", "↵"}, {"中\n文", "中↵文"},
    };
    // CR and LF are marked one by one, so a CRLF pair becomes two marks.
    for (const auto& c : cases) EXPECT_EQ(mark_line_breaks(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tovik::copilot_cli::line_mode
