/*
 * Checks which answers reach a waiting session, what is stored and broadcast, and what a refused
 * sender is told. The fixture's tests call submit_feedback directly on a server that is not
 * started; the last test goes over HTTP and waits as a launcher would. The helpers and
 * submit_feedback take the current_session lock themselves, so each test lets go of its own lock
 * before calling them.
 */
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
    // Declared before the server, which takes its executor: members are destroyed in reverse
    // order, so the runtime outlives the server.
    std::unique_ptr<Runtime> rt = Runtime::current_thread();
    WebServer server{rt->executor(), "127.0.0.1", 0};

    // A session with a launcher waiting on it, as a tool call makes.
    std::string awaited_session() {
        // The flag can only be set once the new session is the current one. Without it
        // submit_feedback would refuse with "no_request".
        std::string id = create_feedback_session(server, "/p", "s", 0);
        (*server.current_session.lock())->awaited = true;
        return id;
    }

    // Returns a copy, so the caller can inspect it after the lock is gone. The result is
    // dereferenced unchecked: call this only after a delivered answer.
    FeedbackResult stored() {
        auto slot = server.current_session.lock();
        EXPECT_EQ((*slot)->status, kCompleted);
        return *(*slot)->result;
    }
};

TEST_F(SubmitTest, NoSession) {
    // The whole text can be compared because nlohmann::json keeps object keys sorted.
    EXPECT_EQ(submit_feedback(server, json::object()).dump(),
              R"({"delivered":false,"error":"No active session","reason":"no_request","session_id":null,"success":false})");
}

TEST_F(SubmitTest, StoresTheAnswerAndTellsThePages) {
    const std::string id = awaited_session();
    std::shared_ptr<Notify> notifier;
    std::optional<BroadcastReceiver> rx;
    {
        // Notifier and receiver are taken before the answer is sent, so that its wake-up and
        // broadcast can be observed. The block ends the lock that submit_feedback needs next.
        auto slot = server.current_session.lock();
        (*slot)->add_command_log("$ ls\na\n[退出码: 0]");
        notifier = (*slot)->notifier;
        rx.emplace((*slot)->subscribe(rt->executor()));
    }
    // The extra keys auto_close, type and timestamp must not get the answer or its image refused.
    json body = json::parse(R"({"feedback":"fine","auto_close":true,
        "images":[{"name":"a.png","data":"QQ==","size":1,"type":"image/png","timestamp":5}]})");
    EXPECT_EQ(submit_feedback(server, std::move(body)), (json{{"delivered", true}, {"session_id", id}, {"success", true}}));
    FeedbackResult r = stored();
    EXPECT_EQ(r.tovik_back, "fine");
    EXPECT_EQ(r.command_logs, "$ ls\na\n[退出码: 0]");
    ASSERT_EQ(r.images.size(), 1u);
    EXPECT_EQ(r.images[0], (ImageData{"a.png", "QQ==", 1, ""}));
    // One answer gives one wake-up: the first take uses it up and the second finds nothing.
    EXPECT_TRUE(notifier->try_take());
    EXPECT_FALSE(notifier->try_take());
    auto ev = rx->try_recv();
    ASSERT_TRUE(ev && ev->is_message());
    EXPECT_EQ(*ev->text,
              R"({"code":"session.feedbackSubmitted","messageCode":"session.feedbackSubmitted","severity":"success","status":"feedback_submitted","type":"notification"})");
    EXPECT_FALSE(rx->try_recv().has_value());  // no reopening follows
}

// An answer is taken only by a call that waits for it; every other one is
// refused, says why, and leaves the session as it was.
TEST_F(SubmitTest, OnlyAWaitingCallTakesAnAnswer) {
    // arrange puts a fresh session into the state under test, and other_id makes the body name a
    // different session. A null ended_reason means that the reply must not have that key at all.
    struct Case {
        const char* name;
        void (*arrange)(FeedbackSession&);
        bool other_id;
        const char* reason;
        const char* ended_reason;
    } cases[] = {
        {"no launcher waits", [](FeedbackSession&) {}, false, "no_request", nullptr},
        {"another request named", [](FeedbackSession& s) { s.awaited = true; }, true, "other_request", nullptr},
        {"answered already",
         [](FeedbackSession& s) {
             s.awaited = true;
             s.complete(FeedbackResult{"first", "", {}});
         },
         false, "answered", nullptr},
        {"timed out",
         [](FeedbackSession& s) {
             // Leaves a result and an ended reason together, which pins the order of the checks:
             // with the result looked at first, the reply would say "answered".
             s.complete(FeedbackResult{"timeout text", "", {}});
             s.end_unanswered("timeout");
         },
         false, "ended", "timeout"},
        {"cancelled", [](FeedbackSession& s) { s.end_unanswered("cancelled"); }, false, "ended", "cancelled"},
    };
    for (const auto& c : cases) {
        const std::string id = create_feedback_session(server, "/p", "s", 0);
        // Stays empty when arrange stored no result. The comparison at the end of the loop
        // therefore catches "late" being stored in an empty session as well as replacing "first"
        // in an answered one.
        std::optional<std::string> before;
        {
            auto slot = server.current_session.lock();
            c.arrange(**slot);
            if ((*slot)->result) before = (*slot)->result->tovik_back;
        }
        json body{{"feedback", "late"}, {"session_id", c.other_id ? "elsewhere" : id}};
        json reply = submit_feedback(server, std::move(body));
        EXPECT_EQ(reply["delivered"], false) << c.name;
        EXPECT_EQ(reply["success"], false) << c.name;
        EXPECT_EQ(reply["reason"], c.reason) << c.name;
        // The id is that of the current session even when the body named "elsewhere", so a sender
        // can see which request is current.
        EXPECT_EQ(reply["session_id"], id) << c.name;
        EXPECT_EQ(reply.contains("ended_reason"), c.ended_reason != nullptr) << c.name;
        if (c.ended_reason) EXPECT_EQ(reply["ended_reason"], c.ended_reason) << c.name;
        auto slot = server.current_session.lock();
        EXPECT_EQ((*slot)->result ? std::optional<std::string>((*slot)->result->tovik_back) : std::nullopt, before)
            << c.name;
    }
}

TEST_F(SubmitTest, TheSenderKnowsItsOwnAnswer) {
    const std::string id = awaited_session();
    std::optional<BroadcastReceiver> rx;
    rx.emplace((*server.current_session.lock())->subscribe(rt->executor()));
    json body{{"feedback", "mine"}, {"session_id", id}, {"submission_id", "s-1"}};
    EXPECT_EQ(submit_feedback(server, std::move(body))["delivered"], true);
    auto ev = rx->try_recv();
    ASSERT_TRUE(ev && ev->is_message());
    // The id comes back just as the body gave it. StoresTheAnswerAndTellsThePages sends none and
    // expects a notification without the key.
    EXPECT_EQ(json::parse(*ev->text)["submission_id"], "s-1");
}

// Missing or mistyped members count as absent and do not stop delivery: a feedback of 42 becomes
// an empty text, and so does a body that is an array or a string. One bad image drops the whole
// list: "b" has no size, so the well-formed "a" is lost too.
TEST_F(SubmitTest, OddBodies) {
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
    };
    for (const auto& c : cases) {
        // Each case needs its own session, since one that holds a result would refuse the next
        // body as "answered".
        awaited_session();
        EXPECT_EQ(submit_feedback(server, json::parse(c.body))["success"], true) << c.body;
        FeedbackResult r = stored();
        EXPECT_EQ(r.tovik_back, c.text) << c.body;
        EXPECT_EQ(r.images.size(), c.images) << c.body;
    }
}

TEST(SubmitRoute, OverHttpCompletesAndALauncherWakes) {
    testing::ServerFixture fx;
    const std::string id = create_feedback_session(*fx.server, "/p", "s", 0);
    std::shared_ptr<Notify> notifier;
    {
        // Released at the end of the block, before the request: the handler needs the same lock to
        // store the answer.
        auto slot = fx.server->current_session.lock();
        notifier = (*slot)->notifier;
        (*slot)->awaited = true;
    }
    testing::Client c(fx.server->port());
    auto r = c.post_json("/api/submit-feedback", R"({"feedback":"over http"})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(json::parse(r.body), (json{{"delivered", true}, {"session_id", id}, {"success", true}}));
    // The reply has arrived by now, so the answer came before this wait began. The notifier has to
    // keep the wake-up for a launcher that starts waiting late.
    EXPECT_TRUE(fx.rt->block_on(notifier->wait_for(std::chrono::seconds(5))));
    EXPECT_EQ((*fx.server->current_session.lock())->result->tovik_back, "over http");
    // A body that is not JSON changes nothing.
    EXPECT_EQ(c.post_json("/api/submit-feedback", "{oops").status, 400u);
    EXPECT_EQ((*fx.server->current_session.lock())->result->tovik_back, "over http");
}

}  // namespace
}  // namespace tovik::web
