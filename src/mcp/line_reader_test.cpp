/*
 * Runs LineSplitter over the same input cut into pieces of different sizes and checks that the
 * lines, the drop count and the error do not depend on the cuts. The table of cases goes through
 * split(), which plays the part of the reading loop: feed for each piece, then finish, with lines
 * trimmed on their way into the result. A separate test streams one line far larger than its cap.
 */
#include "mcp/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/utf8.h"

namespace tovik::mcp {
namespace {

struct Split {
    std::vector<std::string> lines;
    std::size_t dropped = 0;
    std::string error;  // empty: none
};

// Feeds `input` in pieces of `piece` bytes and collects what comes out,
// trimmed as the loop trims it.
Split split(std::string_view input, std::optional<std::size_t> cap, std::size_t piece) {
    Split s;
    // A delivered line may still have white space around it: "a\r\n" arrives here as "a\r", and
    // the trim gives the "a" that the case lists.
    LineSplitter splitter(cap, [&](std::string line) { s.lines.emplace_back(utf8::trim(line)); });
    for (std::size_t i = 0; i < input.size(); i += piece) {
        // A failed feed ends the run without finish. Lines delivered earlier stay in the result,
        // but dropped keeps its initial 0.
        if (auto r = splitter.feed(input.substr(i, piece)); !r) {
            s.error = r.error();
            return s;
        }
    }
    if (auto r = splitter.finish(); !r) s.error = r.error();
    s.dropped = splitter.dropped();
    return s;
}

const std::string kIdeoSpace = "\xE3\x80\x80";  // U+3000, white space of three bytes

struct SplitCase {
    const char* name;
    std::string input;
    std::optional<std::size_t> cap;
    std::vector<std::string> lines;
    std::size_t dropped;
    bool fails;
};

class Splitting : public ::testing::TestWithParam<SplitCase> {};

// However the stream is cut into reads, the same lines come out.
TEST_P(Splitting, SameLinesForEveryCutOfTheStream) {
    const SplitCase& c = GetParam();
    // One-byte pieces cut each multi-byte character between feeds; the last size passes the whole
    // input in a single feed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.input.size() + 1}) {
        Split s = split(c.input, c.cap, piece);
        EXPECT_EQ(s.error.empty(), !c.fails) << "pieces of " << piece << ": " << s.error;
        // Only the error is compared for a failing case. In not_utf8 the line "ok" is delivered
        // before the bad byte, although the case lists no lines.
        if (c.fails) {
            EXPECT_EQ(s.error, kNotUtf8);
            continue;
        }
        EXPECT_EQ(s.lines, c.lines) << "pieces of " << piece;
        EXPECT_EQ(s.dropped, c.dropped) << "pieces of " << piece;
    }
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// With 35 spaces, "abc" and a cap of 10, a single feed trims three full passes of ten spaces, and
// the remaining eight bytes fit. In character_cut_by_the_cap nine digits and the first byte of é
// fill the cap; that byte is carried over, and the completed character turns the line into a
// dropped one.
INSTANTIATE_TEST_SUITE_P(
    Lines, Splitting,
    ::testing::Values(
        SplitCase{"plain", "a\nbc\n\nd", std::nullopt, {"a", "bc", "", "d"}, 0, false},
        SplitCase{"carriage_return", "a\r\n", std::nullopt, {"a"}, 0, false},
        SplitCase{"no_cap_keeps_everything", std::string(100, 'x') + "\n", std::nullopt, {std::string(100, 'x')}, 0, false},
        SplitCase{"at_the_cap", "0123456789\n", 10, {"0123456789"}, 0, false},
        SplitCase{"one_past_the_cap", "0123456789a\nok\n", 10, {"ok"}, 1, false},
        SplitCase{"white_space_around_does_not_count", " \t" + kIdeoSpace + "0123456789 \r" + kIdeoSpace + "\n", 10,
                  {"0123456789"}, 0, false},
        SplitCase{"white_space_past_the_cap_then_a_character", "0123456789  x\nok\n", 10, {"ok"}, 1, false},
        SplitCase{"front_white_space_longer_than_the_cap", std::string(35, ' ') + "abc\n", 10, {"abc"}, 0, false},
        SplitCase{"character_cut_by_the_cap", "012345678é\n", 10, {}, 1, false},
        SplitCase{"white_space_cut_by_the_cap", "012345678" + kIdeoSpace + "\n", 9, {"012345678"}, 0, false},
        SplitCase{"many_long_lines", repeat("0123456789abcdef\n", 3) + "0123\n", 10, {"0123"}, 3, false},
        SplitCase{"not_utf8", "ok\n\xff\n", std::nullopt, {}, 0, true},
        SplitCase{"not_utf8_in_a_dropped_line", "0123456789ab\xff\n", 10, {}, 0, true},
        SplitCase{"unfinished_character_in_a_dropped_line", "0123456789ab\xE3\x80\n", 10, {}, 0, true},
        SplitCase{"unfinished_character_at_the_end", "ok\xE3\x80", 1000, {}, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A line far past the cap is dropped, and the line after it comes through.
TEST(Splitting, LongLinePastTheCapIsDroppedAsItStreams) {
    std::vector<std::string> got;
    LineSplitter s(1024, [&](std::string line) { got.push_back(std::move(line)); });
    const std::string block(1 << 20, 'z');
    // The blocks add up to 64 MiB without a line feed, so all of these calls belong to one line,
    // which is counted as dropped once, when the next feed ends it.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(s.feed(block).ok());
    ASSERT_TRUE(s.feed("\n{\"id\":1}\n").ok());
    EXPECT_EQ(got, std::vector<std::string>{"{\"id\":1}"});
    EXPECT_EQ(s.dropped(), 1u);
}

}  // namespace
}  // namespace tovik::mcp
