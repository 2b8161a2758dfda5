#include "desktop/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovik::desktop {
namespace {

TEST(WindowIpc, OnlyTheExactWordsAreCommands) {
    const std::pair<const char*, std::optional<WindowCommand>> cases[] = {
        {"minimize", WindowCommand::Minimize},
        {"restore", WindowCommand::Restore},
        {"Restore", std::nullopt},
        {"restore ", std::nullopt},
        {"restore\n", std::nullopt},
        {" minimize", std::nullopt},
        {"MINIMIZE", std::nullopt},
        {"", std::nullopt},
    };
    for (auto [message, command] : cases) EXPECT_EQ(parse_ipc_message(message), command) << message;
}

TEST(WindowIpc, PostsCommandsAndPrintsUnknownMessages) {
    std::vector<WindowCommand> posted;
    PostCommand post = [&](WindowCommand c) {
        posted.push_back(c);
        return false;
    };
    ::testing::internal::CaptureStderr();
    on_ipc_message("minimize", post);
    on_ipc_message("restore", post);
    on_ipc_message("Restore", post);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[IPC] 未知消息: Restore\n");
    EXPECT_EQ(posted, (std::vector<WindowCommand>{WindowCommand::Minimize, WindowCommand::Restore}));
}

TEST(WindowNavigation, KeepsThePageAndSendsTheRestToTheBrowser) {
    const std::string base = "http://127.0.0.1:8765";
    std::vector<std::string> opened;
    auto open = [&](const std::string& url) { opened.push_back(url); };
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(on_navigation(base, "http://127.0.0.1:8765/?lang=en", open));
    EXPECT_TRUE(on_navigation(base, "about:blank", open));
    EXPECT_FALSE(on_navigation(base, "https://github.com/x", open));
    EXPECT_FALSE(on_navigation(base, "http://127.0.0.1:8765@evil.example/", open));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[DESKTOP] 在默认浏览器中打开外部链接（navigation）: https://github.com/x\n"
              "[DESKTOP] 在默认浏览器中打开外部链接（navigation）: http://127.0.0.1:8765@evil.example/\n");
    EXPECT_EQ(opened, (std::vector<std::string>{"https://github.com/x", "http://127.0.0.1:8765@evil.example/"}));
}

TEST(WindowNavigation, EveryNewWindowGoesToTheBrowser) {
    std::vector<std::string> opened;
    ::testing::internal::CaptureStderr();
    on_new_window_request("http://127.0.0.1:8765/inside", [&](const std::string& u) { opened.push_back(u); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[DESKTOP] 在默认浏览器中打开外部链接（new_window）: http://127.0.0.1:8765/inside\n");
    EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:8765/inside"});
}

}  // namespace
}  // namespace tovik::desktop
