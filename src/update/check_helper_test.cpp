/*
 * Pins how the outcome of an update check travels as text: read_helper_report must turn what
 * helper_report wrote back into the same value or error, and otherwise name how the process ended.
 */
#include "update/check_helper.h"

#include <gtest/gtest.h>

namespace tovik::update {
namespace {

TEST(UpdateCheckHelper, ReportsComeBackAsTheyWereWritten) {
    const Result<std::string> outcomes[] = {
        std::string("{\"has_update\":false}"),
        std::string(),
        std::string("line one\nline two\n"),
        make_error(std::string("版本检查请求失败: 证书校验失败: self-signed certificate")),
    };
    // The empty string and the text with its own line breaks show that the framing neither loses
    // nor adds content.
    for (const auto& o : outcomes) {
        const auto back = read_helper_report(helper_report(o), 0);
        ASSERT_EQ(bool(back), bool(o));
        if (o) EXPECT_EQ(*back, *o);
        else EXPECT_EQ(back.error(), o.error());
    }
}

TEST(UpdateCheckHelper, AHelperThatEndsWithoutAReportSaysHowItEnded) {
    // A complete report still fails with exit code 1, and -1 means ended by a signal.
    struct Case {
        std::string output;
        int exit_code;
        std::string want;
    } cases[] = {
        {"", 0, "更新检查进程异常结束（退出码 0）"},
        {"error\n", 0, "更新检查进程异常结束（退出码 0）"},
        {"something else", 0, "更新检查进程异常结束（退出码 0）"},
        {"ok\n{}", 1, "更新检查进程异常结束（退出码 1）"},
        {"", 101, "更新检查进程异常结束（退出码 101）"},
        {"ok\n", -1, "更新检查进程异常结束（被信号终止）"},
    };
    for (const auto& c : cases) {
        const auto got = read_helper_report(c.output, c.exit_code);
        ASSERT_FALSE(got) << c.output;
        EXPECT_EQ(got.error(), c.want) << c.output;
    }
}

}  // namespace
}  // namespace tovik::update
