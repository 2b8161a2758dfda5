/*
 * Compares the whole output of render_markdown, escape codes included, so a changed space, margin
 * or style order fails a test. One test renders a Markdown fixture at 78 columns and expects the
 * bytes of a stored result file. The other runs a table of short inputs, each with its own width,
 * which pins down wrapping and single block kinds.
 */
#include "copilot_cli/client/line_mode/markdown.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tovik::copilot_cli::line_mode {
namespace {

// Binary mode keeps the bytes as stored, since the comparison is exact. A file that cannot be
// opened gives "".
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The fallback is a relative path, so without TOVIK_TEST_DATA the tests must run from the
// directory that holds tests/data.
std::string data_dir() {
    const char* d = std::getenv("TOVIK_TEST_DATA");
    return std::string(d ? d : "tests/data") + "/line_mode/";
}

// Every block kind, inline style, a table, raw HTML and control characters.
TEST(LineModeMarkdown, FixtureRendersToItsExactAnsiText) {
    std::string md = read_file(data_dir() + "summary.md");
    std::string want = read_file(data_dir() + "summary.ansi");
    // Without these checks two unreadable files would pass, because an empty text renders to "".
    ASSERT_FALSE(md.empty());
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(render_markdown(md, 78), want);
}

// The width includes the 2-column margin: at 10, "one two" takes 7 of the 8 columns left and
// "three" moves down.
TEST(LineModeMarkdown, Cases) {
    struct Case {
        const char* md;
        size_t width;
        const char* want;
    } cases[] = {
        {"", 78, ""},
        {"one two three four", 10, "  one two\n  three\n  four\n"},
        // East Asian text breaks between characters (2 columns each).
        {"一二三四五六七", 10, "  一二三四\n  五六七\n"},
        {"abcdefghijkl", 8, "  abcdef\n  ghijkl\n"},
        {"# Title", 78, "  \x1b[1;4;33mTitle\x1b[0m\n"},
        {"#### Deep", 78, "  \x1b[1;96mDeep\x1b[0m\n"},
        {"a\n\nb", 78, "  a\n\n  b\n"},
        {"- a\n- b\n  - c\n- d", 78, "  • a\n  • b\n    • c\n  • d\n"},
        {"3. x\n4. y", 78, "  3. x\n  4. y\n"},
        {"- a\n\n- b", 78, "  • a\n\n  • b\n"},
        {"> q1\n>\n> q2", 78,
         "  \x1b[90m▎ \x1b[0m\x1b[90mq1\x1b[0m\n  \x1b[90m▎\x1b[0m\n  \x1b[90m▎ \x1b[0m\x1b[90mq2\x1b[0m\n"},
        {"```\nx\ty\n\n```", 78, "    \x1b[32mx    y\x1b[0m\n\n"},
        {"***", 10, "  \x1b[90m────────\x1b[0m\n"},
        {"[a](http://h/)", 78, "  \x1b[4ma\x1b[0m\x1b[90m (http://h/)\x1b[0m\n"},
        {"<b>x</b> &amp; &#x4E2D; &bogus;", 78, "  <b>x</b> & 中 &bogus;\n"},
        {"a\x1b]0;t\x07z\x7f\xc2\x9b!", 78, "  a]0;tz!\n"},
        {"safe \u202Egnp.exe\u202C \u2066x\u2069", 78, "  safe gnp.exe x\n"},  // bidi controls inert
        {"line one  \nline two", 78, "  line one\n  line two\n"},
        {"| a | b |\n|:-:|---|\n| xyz | 1 |", 78,
         "   \x1b[1ma\x1b[0m   \x1b[1mb\x1b[0m\n  \x1b[90m───  ─\x1b[0m\n  xyz  1\n"},
        // Wider than the terminal: each row as "header: cell" lines.
        {"| name | note |\n|---|---|\n| x | a long note |\n| y | z |", 16,
         "  \x1b[1mname\x1b[0m: x\n  \x1b[1mnote\x1b[0m: a long note\n\n  \x1b[1mname\x1b[0m: y\n  \x1b[1mnote\x1b[0m: z\n"},
    };
    // EXPECT_EQ lets the later cases run after a mismatch, and the printed source tells which case
    // failed.
    for (const auto& c : cases) EXPECT_EQ(render_markdown(c.md, c.width), c.want) << c.md;
}

}  // namespace
}  // namespace tovik::copilot_cli::line_mode
