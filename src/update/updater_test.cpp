/*
 * Runs the check loop on prepared replies without a network, and pins down the texts of the
 * request URL, the user agent and the suffixed paths. The loop test needs the process-wide result
 * to be empty when it starts and leaves it filled.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include <deque>

#include "util/runtime.h"

namespace tovik::update {
namespace {

using namespace std::chrono_literals;

UpdateCheckResponse answer(bool has_update, std::string latest) {
    UpdateCheckResponse r;
    r.has_update = has_update;
    r.latest_version = std::move(latest);
    r.current_version = "2.0.30";
    return r;
}

TEST(UpdateCheckLoop, ChecksUntilANewerVersionIsStored) {
    std::deque<Result<UpdateCheckResponse>> replies;
    replies.push_back(make_error("版本检查请求失败: refused"));
    replies.push_back(answer(false, "2.0.30"));
    replies.push_back(answer(true, "2.0.30"));  // not newer: no update
    replies.push_back(answer(true, "1.0"));
    replies.push_back(answer(true, "2.0.31"));
    replies.push_back(answer(true, "9.9.9"));   // never asked
    int asked = 0;
    // Captures by reference: the locals outlive block_on, which returns only when the loop has
    // ended.
    auto check = [&]() -> boost::asio::awaitable<Result<UpdateCheckResponse>> {
        ++asked;
        auto r = std::move(replies.front());
        replies.pop_front();
        co_return r;
    };
    ASSERT_FALSE(get_update_check_result());
    auto rt = Runtime::current_thread();
    rt->block_on(run_update_check_loop(check, 1ms));
    // An error, a cleared flag, an equal version and an older one each lead to another round; the
    // fifth reply ends the loop.
    EXPECT_EQ(asked, 5);
    auto stored = get_update_check_result();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->latest_version, "2.0.31");
}

TEST(UpdateCheck, UrlAndUserAgent) {
    // rfind from position 0 tests for a prefix, which leaves the architecture open but fixes
    // version and system.
    EXPECT_EQ(update_user_agent().rfind("MCP-AI-Tovik/2.0.30 (linux/", 0), 0u);
    // The base URL goes in unchanged: a trailing "/" doubles.
    EXPECT_EQ(update_check_url("https://u.example/").rfind("https://u.example//api/update/check?platform=linux&arch=", 0), 0u);
    EXPECT_EQ(update_check_url("").rfind("/api/update/check?", 0), 0u);
}

TEST(UpdateCheck, PathWithSuffixKeepsTheWholeName) {
    EXPECT_EQ(path_with_suffix("/opt/app.bin", "old"), std::filesystem::path("/opt/app.bin.old"));
    EXPECT_EQ(path_with_suffix("/opt/app", "update.sh"), std::filesystem::path("/opt/app.update.sh"));
}

}  // namespace
}  // namespace tovik::update
