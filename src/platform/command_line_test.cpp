/*
 * Checks the quoter and the splitter against fixed tables and against each other. kQuoteCases
 * fixes the exact quoted text, then its arguments are joined behind a program name and must come
 * back from the splitter unchanged. kRoundTrip adds arguments that are checked by the round trip
 * alone. The last test gives the splitter hand-written lines, with forms such as doubled quotes
 * and quotes that open in mid-word.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace tovik::platform {
namespace {

// Arguments that trip naive quoting, with the quoted form the C runtime
// splits back into them.
struct QuoteCase {
    std::string arg;
    std::string quoted;
};

// Backslashes double only where a quote follows them. In the case that starts with back, two
// backslashes before a quote become four, and one more escapes the quote: five in all. After a b,
// two become four because the closing quote follows, while trail needs no quotes and keeps its
// two.
const QuoteCase kQuoteCases[] = {
    {"plain", "plain"},
    {"", "\"\""},
    {"two words", "\"two words\""},
    {"tab\there", "\"tab\there\""},
    {"new\nline", "\"new\nline\""},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"\"", "\"\\\"\""},
    {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
    {"C:\\dir\\file", "C:\\dir\\file"},
    {"back\\\\\"quote", "\"back\\\\\\\\\\\"quote\""},
    {"trail\\\\", "trail\\\\"},
    {"a b\\\\", "\"a b\\\\\\\\\""},
    {"%PATH%", "%PATH%"},
    {"a&b|c<d>e^f", "a&b|c<d>e^f"},
    {"中文 参数", "\"中文 参数\""},
};

TEST(WindowsCommandLine, QuotesEachArgumentByTheRuntimeRules) {
    for (const auto& c : kQuoteCases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
}

TEST(WindowsCommandLine, SplitGivesBackEveryArgument) {
    std::vector<std::string> args;
    for (const auto& c : kQuoteCases) args.push_back(c.arg);
    const std::string line = windows_command_line("C:\\Program Files\\Tool\\tool.exe", args);
    auto back = split_windows_command_line(line);
    // Item 0 is the program, so argument i comes back at i + 1. The size is asserted first because
    // the loop indexes back unchecked.
    ASSERT_EQ(back.size(), args.size() + 1) << line;
    EXPECT_EQ(back[0], "C:\\Program Files\\Tool\\tool.exe");
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(back[i + 1], args[i]) << line;
}

// Arguments for the round trip only: split(join(args)) must give them back.
const std::vector<std::string> kRoundTrip = {
    "\\\\server\\share\\",
    "a\\\\\\\"b",
    " leading",
    "trailing ",
    "\t",
    "\"\"",
    "\"quoted\"",
    "ends with quote\"",
    "\\",
    "\\\\ \\\\",
    "中文\"引号\\",
    "é è",
    "emoji 😀\\",
    "--flag=\"a b\"",
};

TEST(WindowsCommandLine, SplitGivesBackWhatTheQuoterJoins) {
    // The second name holds a blank, so the program's own quoting is covered too.
    for (const auto* program : {"tool.exe", "C:\\Program Files\\Tool\\tool.exe", "C:\\中文\\tool.exe"}) {
        const std::string line = windows_command_line(program, kRoundTrip);
        auto back = split_windows_command_line(line);
        ASSERT_EQ(back.size(), kRoundTrip.size() + 1) << line;
        EXPECT_EQ(back[0], program);
        for (std::size_t i = 0; i < kRoundTrip.size(); ++i) EXPECT_EQ(back[i + 1], kRoundTrip[i]) << line;
        // One at a time too: no argument depends on its neighbours.
        for (const auto& arg : kRoundTrip)
            EXPECT_EQ(split_windows_command_line(windows_command_line(program, {arg})),
                      (std::vector<std::string>{program, arg}))
                << arg;
    }
}

TEST(WindowsCommandLine, SplitsLinesWrittenByOthers) {
    struct Case {
        std::string line;
        std::vector<std::string> args;
    };
    // Within quotes a doubled quote gives one quote and the quoting goes on, so the third line
    // yields one argument after the program. Three backslashes before a quote give one backslash
    // and a literal quote; two give one backslash, and the quote then opens a quoted part.
    const Case cases[] = {
        {"prog a  b\tc", {"prog", "a", "b", "c"}},
        {"\"C:\\a b\\prog.exe\" x", {"C:\\a b\\prog.exe", "x"}},
        {"prog \"a \"\"q\"\" b\"", {"prog", "a \"q\" b"}},
        {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
        {"prog a\\\\b", {"prog", "a\\\\b"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog ab\"c d\"e", {"prog", "abc de"}},
        // The program name: quotes group, backslashes are plain.
        {"\"C:\\dir\\\"x y", {"C:\\dir\\x", "y"}},
        {"C:\\a\\prog.exe\tx", {"C:\\a\\prog.exe", "x"}},
        {"\"\" x", {"", "x"}},
        {"prog", {"prog"}},
        {"prog   ", {"prog"}},
        // Backslashes count only before a quote; an open quote runs to the end.
        {"prog a\\\\\"b c\" d", {"prog", "a\\b c", "d"}},
        {"prog \"a b", {"prog", "a b"}},
        {"prog x\\", {"prog", "x\\"}},
        {"prog 中文 \"参 数\"", {"prog", "中文", "参 数"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_windows_command_line(c.line), c.args) << c.line;
}

}  // namespace
}  // namespace tovik::platform
