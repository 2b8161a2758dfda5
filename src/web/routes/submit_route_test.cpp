#include "web/routes/submit_route.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/runtime.h"
#include "web/server.h"
#include "web/routes/session_history.h"
#include "web/test_http.h"

namespace tovik::web {
namespace {

using nlohmann::json;

class SubmitTest : public ::testing::Test {
protected:
    std::unique_ptr<Runtime> rt = Runtime::current_thread();
    WebServer server{rt->executor(), "127.0.0.1", 0};

    FeedbackResult stored() {
        auto slot = server.current_session.lock();
        EXPECT_EQ((*slot)->status, kCompleted);
        return *(*slot)->result;
    }
};

TEST_F(SubmitTest, NoSession) {
    EXPECT_EQ(submit_feedback(server, json::object()).dump(), R"({"error":"No active session","success":false})");
}

TEST_F(SubmitTest, StoresTheAnswerAndTellsThePages) {
    create_feedback_session(server, "/p", "s", 0);
    std::shared_ptr<Notify> notifier;
    std::optional<BroadcastReceiver> rx;
    {
        auto slot = server.current_session.lock();
        (*slot)->add_command_log("$ ls\na\n[退出码: 0]");
        notifier = (*slot)->notifier;
        rx.emplace((*slot)->subscribe(rt->executor()));
    }
    json body = json::parse(R"({"feedback":"fine","auto_close":true,
        "images":[{"name":"a.png","data":"QQ==","size":1,"type":"image/png","timestamp":5}]})");
    EXPECT_EQ(submit_feedback(server, std::move(body)).dump(), R"({"success":true})");
    FeedbackResult r = stored();
    EXPECT_EQ(r.tovik_back, "fine");
    EXPECT_EQ(r.command_logs, "$ ls\na\n[退出码: 0]");
    ASSERT_EQ(r.images.size(), 1u);
    EXPECT_EQ(r.images[0], (ImageData{"a.png", "QQ==", 1, ""}));
    EXPECT_TRUE(notifier->try_take());
    EXPECT_FALSE(notifier->try_take());
    auto ev = rx->try_recv();
    ASSERT_TRUE(ev && ev->is_message());
    EXPECT_EQ(*ev->text,
              R"({"code":"session.feedbackSubmitted","messageCode":"session.feedbackSubmitted","severity":"success","status":"feedback_submitted","type":"notification"})");
    EXPECT_FALSE(rx->try_recv().has_value());  // no reopening follows
}

TEST_F(SubmitTest, OddBodies) {
    create_feedback_session(server, "/p", "s", 0);
    struct Case {
        const char* body;
        const char* text;
        size_t images;
    } cases[] = {
        {R"({})", "", 0},
        {R"({"feedback":42})", "", 0},
        {R"({"feedback":"ok","images":{"name":"a"}})", "ok", 0},
        {R"({"feedback":"ok","images":[{"name":"a","data":"x","size":1},{"name":"b","data":"y"}]})", "ok", 0},
        {R"([1,2])", "", 0},
        {R"("text")", "", 0},
        {R"({"feedback":"second"})", "second", 0},  // replaces the earlier answer
    };
    for (const auto& c : cases) {
        EXPECT_EQ(submit_feedback(server, json::parse(c.body))["success"], true) << c.body;
        FeedbackResult r = stored();
        EXPECT_EQ(r.tovik_back, c.text) << c.body;
        EXPECT_EQ(r.images.size(), c.images) << c.body;
    }
}

TEST(SubmitRoute, OverHttpCompletesAndALauncherWakes) {
    testing::ServerFixture fx;
    create_feedback_session(*fx.server, "/p", "s", 0);
    std::shared_ptr<Notify> notifier = (*fx.server->current_session.lock())->notifier;
    testing::Client c(fx.server->port());
    auto r = c.post_json("/api/submit-feedback", R"({"feedback":"over http"})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"success":true})");
    EXPECT_TRUE(fx.rt->block_on(notifier->wait_for(std::chrono::seconds(5))));
    EXPECT_EQ((*fx.server->current_session.lock())->result->tovik_back, "over http");
    // A body that is not JSON changes nothing.
    EXPECT_EQ(c.post_json("/api/submit-feedback", "{oops").status, 400u);
    EXPECT_EQ((*fx.server->current_session.lock())->result->tovik_back, "over http");
}

}  // namespace
}  // namespace tovik::web
