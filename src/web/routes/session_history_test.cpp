/*
 * Checks how creating a session archives the one before it, mostly through create_feedback_session
 * itself. The newest session is still current and therefore not in the history, so the expected
 * counts run one behind the sessions made. Further tests cover the archived flag, the limit per
 * project, the closing of the replaced channel and creation from several threads.
 */
#include "web/routes/session_history.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "util/runtime.h"

namespace tovik::web {
namespace {

class SessionHistoryTest : public ::testing::Test {
protected:
    // Must stay above `server`: members are built in this order and destroyed in reverse, and the
    // server is given this runtime's executor.
    std::unique_ptr<Runtime> rt = Runtime::current_thread();
    WebServer server{rt->executor(), "127.0.0.1", 0};

    // Returns a copy, so the checks run without the lock; an unknown project gives an empty list.
    std::vector<nlohmann::json> history(const std::string& project) {
        auto h = server.summary_history.lock();
        auto it = h->find(project);
        return it == h->end() ? std::vector<nlohmann::json>{} : it->second;
    }
    // Needs a current session, as the slot is dereferenced without a test.
    void answer(std::string text) {
        auto slot = server.current_session.lock();
        (*slot)->complete(FeedbackResult{std::move(text), "", {}});
    }
};

TEST_F(SessionHistoryTest, FirstSessionArchivesNothing) {
    std::string id = create_feedback_session(server, "/p", "sum", 0);
    auto slot = server.current_session.lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->session_id, id);
    EXPECT_EQ((*slot)->summary, "sum");
    EXPECT_TRUE(server.summary_history.lock()->empty());
}

TEST_F(SessionHistoryTest, ArchivesThePreviousExchange) {
    create_feedback_session(server, "/p", "first", 0);
    answer("looks good");
    create_feedback_session(server, "/p", "second", 0);  // no answer
    create_feedback_session(server, "/p", "", 0);        // empty summary: not archived
    create_feedback_session(server, "/p", "fourth", 0);
    auto list = history("/p");
    // The second call archives "first" and the third "second"; the fourth creates "fourth" but
    // skips the session with the empty summary, which leaves two.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["summary"], "first");
    EXPECT_EQ(list[0]["feedback"], "looks good");
    EXPECT_EQ(list[0]["id"], 1);
    EXPECT_EQ(list[1]["summary"], "second");
    EXPECT_EQ(list[1]["feedback"], "");
    EXPECT_EQ(list[1]["id"], 2);
    static const std::regex ts(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    EXPECT_TRUE(std::regex_match(list[0]["timestamp"].get<std::string>(), ts));
    EXPECT_EQ(list[0].dump().substr(0, 12), R"({"feedback":)");  // keys ascending
}

TEST_F(SessionHistoryTest, SkipsArchivedSessions) {
    create_feedback_session(server, "/p", "done by its launcher", 0);
    {
        auto slot = server.current_session.lock();
        // archive_exchange doesn't set the flag, so the test does. Without it the next creation
        // would append the same exchange again and the count would be 2.
        archive_exchange(*slot, server);
        (*slot)->archived = true;
    }
    create_feedback_session(server, "/p", "next", 0);
    EXPECT_EQ(history("/p").size(), 1u);
}

TEST_F(SessionHistoryTest, KeepsTheNewestTwentyPerProject) {
    // The 22 creations archive 21 sessions, one over the limit, so s1 is dropped and s2 becomes id
    // 1.
    for (int i = 1; i <= 22; ++i) create_feedback_session(server, "/p", "s" + std::to_string(i), 0);
    auto list = history("/p");  // s1..s21 archived, the oldest dropped
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front()["summary"], "s2");
    EXPECT_EQ(list.back()["summary"], "s21");
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["id"], i + 1);
}

TEST_F(SessionHistoryTest, ProjectsAreExactTexts) {
    create_feedback_session(server, "/p", "a", 0);
    create_feedback_session(server, "/p/", "b", 0);
    create_feedback_session(server, "/q", "c", 0);
    EXPECT_EQ(history("/p").size(), 1u);
    EXPECT_EQ(history("/p/").size(), 1u);
    // "c" is still the current session, so its project has no entry yet.
    EXPECT_EQ(history("/q").size(), 0u);
}

TEST_F(SessionHistoryTest, ReplacementClosesTheOldChannel) {
    create_feedback_session(server, "/p", "old", 0);
    std::optional<BroadcastReceiver> rx;
    {
        auto slot = server.current_session.lock();
        // Subscribed before the replacement, so the receiver belongs to the old session's channel.
        rx.emplace((*slot)->subscribe(rt->executor()));
    }
    std::string id = create_feedback_session(server, "/p", "new", 0);
    auto ev = rx->try_recv();
    ASSERT_TRUE(ev.has_value());
    EXPECT_TRUE(ev->is_closed());  // the announcement went to the new channel only
    auto slot = server.current_session.lock();
    EXPECT_EQ((*slot)->session_id, id);
}

// Many creators at once, and readers that take both locks in order:
// nothing deadlocks, every exchange but the last is archived once.
TEST(SessionHistoryConcurrency, ParallelCreationArchivesEachOnce) {
    auto rt = Runtime::current_thread();
    WebServer server{rt->executor(), "127.0.0.1", 0};
    constexpr int kThreads = 6, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Makes 6 * 50 = 300 sessions, of which 299 are archived: at least 149 for each of
                // the two projects, far past the limit of 20 checked below.
                create_feedback_session(server, "/p" + std::to_string(t % 2), "s", 0);
                // Same lock order as in create_feedback_session; both guards end with the
                // iteration, before the next creation locks again.
                auto slot = server.current_session.lock();
                auto h = server.summary_history.lock();
                (void)h->size();
            }
        });
    }
    for (auto& th : threads) th.join();
    auto h = server.summary_history.lock();
    ASSERT_EQ(h->size(), 2u);
    EXPECT_EQ(h->at("/p0").size(), 20u);
    EXPECT_EQ(h->at("/p1").size(), 20u);
}

}  // namespace
}  // namespace tovik::web
