#include "desktop/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/test_http_server.h"

namespace tovik::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNone = R"({"has_session":false})";
constexpr const char* kOpenA = R"({"has_session":true,"session_id":"A","feedback_completed":false})";
constexpr const char* kDoneA = R"({"has_session":true,"session_id":"A","feedback_completed":true})";
constexpr const char* kOpenB = R"({"has_session":true,"session_id":"B","feedback_completed":false})";
constexpr const char* kOpenNoId = R"({"has_session":true,"feedback_completed":false})";

struct PollCase {
    const char* name;
    std::vector<const char*> replies;
    std::vector<bool> restores;  // one per reply
};

TEST(SessionPoll, RestoresOncePerNewOpenSession) {
    const PollCase cases[] = {
        {"no session, then A", {kNone, kOpenA}, {false, true}},
        {"A stays open", {kOpenA, kOpenA, kOpenA, kOpenA}, {true, false, false, false}},
        {"A then B", {kOpenA, kOpenB}, {true, true}},
        {"A, a pause, A again", {kOpenA, kNone, kOpenA}, {true, false, true}},
        {"A answered when first seen, then reopened", {kDoneA, kOpenA}, {false, false}},
        {"answered A, a pause, A open", {kDoneA, kNone, kOpenA}, {false, false, true}},
        {"no id after no session", {kNone, kOpenNoId, kOpenNoId}, {false, true, false}},
        {"no id first", {kOpenNoId}, {false}},
        {"no id forgets the last id", {kOpenA, kOpenNoId, kOpenA}, {true, false, true}},
        {"unreadable replies change nothing", {kOpenA, "<html>", "", kOpenA}, {true, false, false, false}},
        {"unreadable does not count as a pause", {kOpenA, "oops", kOpenA}, {true, false, false}},
        {"has_session not a boolean is a pause",
         {kOpenA, R"({"has_session":"yes"})", kOpenA},
         {true, false, true}},
        {"not an object is a pause", {kOpenA, "[1,2]", kOpenA}, {true, false, true}},
        {"feedback_completed not a boolean is open",
         {R"({"has_session":true,"session_id":"A","feedback_completed":"true"})"},
         {true}},
        {"numeric id counts as none",
         {kNone, R"({"has_session":true,"session_id":7})", R"({"has_session":true,"session_id":7})"},
         {false, true, false}},
        {"answered B after open A", {kOpenA, R"({"has_session":true,"session_id":"B","feedback_completed":true})"},
         {true, false}},
    };
    for (const auto& c : cases) {
        SessionPollState state;
        ASSERT_EQ(c.replies.size(), c.restores.size()) << c.name;
        for (std::size_t i = 0; i < c.replies.size(); ++i)
            EXPECT_EQ(session_poll_step(state, c.replies[i]), c.restores[i]) << c.name << ", reply " << i;
    }
}

TEST(SessionPoll, RequestUrl) {
    EXPECT_EQ(current_session_url("http://127.0.0.1:8765"), "http://127.0.0.1:8765/api/current-session");
    EXPECT_EQ(current_session_url("http://127.0.0.1:8765/"), "http://127.0.0.1:8765/api/current-session");
}

// The loop against a server whose replies follow a script, one per request.
class PollLoop : public ::testing::Test {
protected:
    std::mutex m;
    std::vector<std::string> script;
    std::size_t served = 0;
    std::atomic<int> restores{0};
    std::atomic<int> minimizes{0};
    testing::FakeHttpServer server{[this](const std::string& line) {
        std::lock_guard lock(m);
        testing::FakeReply reply;
        reply.status = line.rfind("GET /api/current-session ", 0) == 0 ? 200 : 404;
        reply.body = served < script.size() ? script[served] : script.back();
        if (reply.body == "slow") {
            reply.delay = 400ms;
            reply.body = kOpenB;
        } else if (reply.body == "500") {
            reply.status = 500;
            reply.body = kNone;
        } else if (reply.body == "304") {
            reply.status = 304;
            reply.body.clear();
        }
        // Each reply read carries a tag of its own: its place in the script.
        if (reply.status != 304) reply.etag = "\"" + std::to_string(served) + "\"";
        ++served;
        return reply;
    }};
    PostCommand post = [this](WindowCommand c) {
        (c == WindowCommand::Restore ? restores : minimizes)++;
        return false;  // a failed post changes nothing
    };

    std::size_t requests() {
        std::lock_guard lock(m);
        return served;
    }
    void run_until(std::size_t n, SessionPollTiming timing = {20ms, 1000ms}) {
        std::jthread poller([&](std::stop_token stop) { poll_current_session(server.url() + "/", post, stop, timing); });
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (requests() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    }
};

TEST_F(PollLoop, AsksTheCurrentSessionRouteAndRestoresForEachNewSession) {
    script = {kNone, kOpenA, kOpenA, kOpenA, kOpenB, kOpenB, kNone, kOpenB, kOpenB};
    ::testing::internal::CaptureStderr();
    run_until(script.size() + 2);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(restores.load(), 3);
    EXPECT_EQ(minimizes.load(), 0);
    EXPECT_EQ(err, "[BG-POLL] 检测到新会话，发送 Restore 命令\n[BG-POLL] 检测到新会话，发送 Restore 命令\n"
                   "[BG-POLL] 检测到新会话，发送 Restore 命令\n");
    for (const auto& r : server.requests()) EXPECT_EQ(r.substr(0, r.find("\r\n")), "GET /api/current-session HTTP/1.1");
}

TEST_F(PollLoop, AnErrorStatusIsReadLikeAnyReply) {
    script = {kOpenA, "500", kOpenA};
    run_until(3);
    EXPECT_EQ(restores.load(), 2);
}

TEST_F(PollLoop, SendsTheLastTagBackAndTakesA304ForNoChange) {
    script = {kOpenA, "304", "304", kOpenB, "304"};
    run_until(script.size());
    EXPECT_EQ(restores.load(), 2);
    auto tag_of = [](const std::string& head) {
        auto at = head.find("If-None-Match: ");
        return at == std::string::npos ? std::string() : head.substr(at + 15, head.find("\r\n", at) - at - 15);
    };
    const auto heads = server.requests();
    ASSERT_GE(heads.size(), script.size());
    EXPECT_EQ(tag_of(heads[0]), "");
    EXPECT_EQ(tag_of(heads[1]), "\"0\"");
    EXPECT_EQ(tag_of(heads[2]), "\"0\"");  // a 304 keeps the tag
    EXPECT_EQ(tag_of(heads[3]), "\"0\"");
    EXPECT_EQ(tag_of(heads[4]), "\"3\"");
}

TEST_F(PollLoop, AReplyAfterTheTimeoutIsNotRead) {
    script = {kOpenA, "slow", kOpenA};
    // The slow reply (an open B) comes after the timeout and is never read.
    run_until(3, {20ms, 150ms});
    EXPECT_EQ(restores.load(), 1);
}

TEST(SessionPollLoop, WithoutAServerItKeepsAskingQuietly) {
    unsigned short port = 0;
    {
        testing::FakeHttpServer gone([](const std::string&) { return testing::FakeReply{}; });
        port = gone.port();
    }
    std::atomic<int> posts{0};
    ::testing::internal::CaptureStderr();
    {
        std::jthread poller([&](std::stop_token stop) {
            poll_current_session("http://127.0.0.1:" + std::to_string(port), [&](WindowCommand) { return ++posts, true; },
                                 stop, {10ms, 100ms});
        });
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(posts.load(), 0);
}

}  // namespace
}  // namespace tovik::desktop
