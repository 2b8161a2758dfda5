/*
 * Tables of input and expected output for the text helpers. Three-byte characters stand beside
 * ASCII ones to tell limits counted in characters from limits counted in bytes.
 */
#include "copilot_cli/client/ui_helpers.h"

#include <gtest/gtest.h>

namespace tovik::copilot_cli {
namespace {

// Both 200-character texts are cut to 150 characters, which is 450 bytes for the wide one. A final
// line feed adds no line, so "a\nb\n" stays within two lines and gets no dots.
TEST(UiHelpers, TruncatePreview) {
    const std::string a200(200, 'a');
    std::string cjk;
    for (int i = 0; i < 200; ++i) cjk += "汉";
    struct C {
        std::string text;
        size_t lines, chars;
        std::string out;
    } cases[] = {
        {"a\nb\nc", 2, 150, "a\nb..."},
        {"a\nb", 2, 150, "a\nb"},
        {"a\nb\n", 2, 150, "a\nb"},
        {"a\r\nb\r\nc", 2, 150, "a\nb..."},
        {a200, 2, 150, std::string(150, 'a') + "..."},
        {cjk, 2, 150, cjk.substr(0, 150 * 3) + "..."},
        {"", 2, 150, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_preview(c.text, c.lines, c.chars), c.out) << c.text;
}

TEST(UiHelpers, PasteLineEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\nb\r\n", "a\nb\n"},   // CR LF is one line end
        {"a\rb\rc", "a\nb\nc"},       // a terminal's CR
        {"a\nb", "a\nb"},               // LF stays
        {"a\r\r\nb", "a\n\nb"},      // CR, then CR LF: two
        {"a\n\rb", "a\n\nb"},         // LF CR is two line ends
        {"\r", "\n"},
        {"", ""},
        {"中\r文", "中\n文"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(paste_line_ends(in), out) << in;
}

TEST(UiHelpers, CutBytesOnCharacterBoundaries) {
    std::string cjk300;
    for (int i = 0; i < 300; ++i) cjk300 += "汉";
    // Byte 200 lies inside the 67th character, which starts at 198, so the cut backs off to there.
    EXPECT_EQ(cut_bytes_with_dots(cjk300, 200), cjk300.substr(0, 198) + "...");
    EXPECT_EQ(cut_bytes_with_dots(std::string(200, 'x'), 200), std::string(200, 'x'));
    EXPECT_EQ(cut_bytes_with_dots(std::string(201, 'x'), 200), std::string(200, 'x') + "...");
}

TEST(UiHelpers, SplitLines) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_lines(""), V{});
    EXPECT_EQ(split_lines("\n"), V{""});
    // The parentheses keep the macro from reading the commas in the braces as argument separators.
    EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
    // Only the "\r" right before the line feed goes; the one inside the line stays.
    EXPECT_EQ(split_lines("a\rb\r\n"), V{"a\rb"});
}

}  // namespace
}  // namespace tovik::copilot_cli
