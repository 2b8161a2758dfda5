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
    ASSERT_EQ(back.size(), args.size() + 1) << line;
    EXPECT_EQ(back[0], "C:\\Program Files\\Tool\\tool.exe");
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(back[i + 1], args[i]) << line;
}

TEST(WindowsCommandLine, SplitsLinesWrittenByOthers) {
    struct Case {
        std::string line;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"prog a  b\tc", {"prog", "a", "b", "c"}},
        {"\"C:\\a b\\prog.exe\" x", {"C:\\a b\\prog.exe", "x"}},
        {"prog \"a \"\"q\"\" b\"", {"prog", "a \"q\" b"}},
        {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
        {"prog a\\\\b", {"prog", "a\\\\b"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog ab\"c d\"e", {"prog", "abc de"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_windows_command_line(c.line), c.args) << c.line;
}

}  // namespace
}  // namespace tovik::platform
