/*
 * Checks the image reader, the JSON forms and the life of a feedback session without a server or a
 * page. The JSON tests feed parsed texts to the readers and compare exact output. The session
 * tests create a session on a runtime's executor, then look at its fields, its notifier and its
 * channel directly. No lock is taken, because each test owns its session; the one test with a
 * second thread leaves the session to that thread until it is joined.
 */
#include "web/session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <thread>

#include "util/runtime.h"

namespace tovik::web {
namespace {

using nlohmann::json;

TEST(ImageData, ReadsTheFourKeys) {
    auto ok = read_image_data(json::parse(R"({"name":"a.png","data":"QUJD","size":3,"type":"image/png","timestamp":1})"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->name, "a.png");
    EXPECT_EQ(ok->data, "QUJD");
    EXPECT_EQ(ok->size, 3u);
    EXPECT_EQ(ok->mime_type, "");  // `type` is not read
    auto with_mime = read_image_data(json::parse(R"({"name":"a","data":"","size":0,"mime_type":"image/gif"})"));
    ASSERT_TRUE(with_mime.ok());
    EXPECT_EQ(with_mime->mime_type, "image/gif");

    // Each text is valid JSON, so the refusal comes from the reader and not from the parser. The
    // cases drop each required key in turn, give wrong types, and end with values that are not
    // objects.
    for (const char* bad : {
             R"({"data":"x","size":1})", R"({"name":"a","size":1})", R"({"name":"a","data":"x"})",
             R"({"name":"a","data":"x","size":-1})", R"({"name":"a","data":"x","size":1.5})",
             R"({"name":"a","data":"x","size":"1"})", R"({"name":"a","data":"x","size":1,"mime_type":null})",
             R"({"name":"a","data":"x","size":1,"mime_type":5})", R"({"name":1,"data":"x","size":1})",
             R"(["a"])", R"("a")",
         }) {
        EXPECT_FALSE(read_image_data(json::parse(bad)).ok()) << bad;
    }
}

TEST(ImageData, ListFailsOnTheFirstBadElement) {
    // "x" and "y" are not complete Base64, yet they pass: the reader checks the types of the
    // values, not their content.
    auto good = read_image_list(json::parse(R"([{"name":"a","data":"x","size":1},{"name":"b","data":"y","size":2}])"));
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good->size(), 2u);
    // The bad element comes second, so a good one has already been read and must not be returned
    // as a partial list.
    EXPECT_FALSE(read_image_list(json::parse(R"([{"name":"a","data":"x","size":1},{"name":"b","data":"y"}])")).ok());
    EXPECT_FALSE(read_image_list(json::parse(R"({"name":"a","data":"x","size":1})")).ok());
    EXPECT_TRUE(read_image_list(json::array()).ok());
}

// "gif" without a dot is a plain name and gets the default type, and the last case shows a given
// type overriding the ending.
TEST(ImageData, DataUrlsTakeTheTypeFromTheNameWhenUnset) {
    struct Case {
        const char* name;
        const char* mime;
        const char* want;
    } cases[] = {
        {"Photo.JPG", "", "image/jpeg"}, {"a.jpeg", "", "image/jpeg"}, {"b.GIF", "", "image/gif"},
        {"c.webp", "", "image/webp"},    {"d.png", "", "image/png"},   {"noext", "", "image/png"},
        {"gif", "", "image/png"},        {"x.jpg", "image/avif", "image/avif"},
    };
    std::vector<ImageData> images;
    for (const auto& c : cases) images.push_back(ImageData{c.name, "QUJD", 3, c.mime});
    json urls = build_image_data_urls(images);
    ASSERT_EQ(urls.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(urls[i]["data"], std::string("data:") + cases[i].want + ";base64,QUJD") << cases[i].name;
        EXPECT_EQ(urls[i]["name"], cases[i].name);
        EXPECT_EQ(urls[i]["size"], 3);
        // Exactly three keys: the type appears only inside the URL, not as a key of its own.
        EXPECT_EQ(urls[i].size(), 3u);
    }
}

TEST(FeedbackResult, JsonForm) {
    FeedbackResult r{"ok", "", {ImageData{"a.png", "QQ==", 1, ""}}};
    // The library keeps object keys sorted, so the text does not depend on the order of insertion.
    // The empty `mime_type` stays empty here; it is not derived from "a.png".
    EXPECT_EQ(to_json(r).dump(),
              R"({"command_logs":"","images":[{"data":"QQ==","mime_type":"","name":"a.png","size":1}],"tovik_back":"ok"})");
}

TEST(FeedbackSession, NewSession) {
    auto rt = Runtime::current_thread();
    auto s = FeedbackSession::create(rt->executor(), "/proj", "sum", 30);
    // The pattern pins the two fixed places: the third group starts with 4, the fourth with 8, 9,
    // a or b.
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(s.session_id, uuid)) << s.session_id;
    EXPECT_EQ(s.project_directory, "/proj");
    EXPECT_EQ(s.summary, "sum");
    EXPECT_EQ(s.timeout, 30u);
    EXPECT_EQ(s.status, kWaitingForFeedback);
    EXPECT_FALSE(s.result.has_value());
    EXPECT_FALSE(s.archived);
    EXPECT_EQ(s.broadcaster.receiver_count(), 0u);
    // The set drops duplicates, so a size of 1000 means that no id repeated.
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) ids.insert(new_uuid_v4());
    EXPECT_EQ(ids.size(), 1000u);
}

// Signals do not add up: two calls before any wait leave one to take, and whoever takes it sees
// the later answer.
TEST(FeedbackSession, CompleteReplacesAndSignalsOnce) {
    auto rt = Runtime::current_thread();
    auto s = FeedbackSession::create(rt->executor(), "/p", "s", 0);
    s.complete(FeedbackResult{"first", "", {}});
    s.complete(FeedbackResult{"second", "", {}});
    EXPECT_EQ(s.status, kCompleted);
    EXPECT_EQ(s.result->tovik_back, "second");
    // Two signals before the wait: the next wait returns at once, the one after blocks.
    EXPECT_TRUE(s.notifier->try_take());
    EXPECT_FALSE(s.notifier->try_take());
}

TEST(FeedbackSession, CommandLogsJoin) {
    auto rt = Runtime::current_thread();
    auto s = FeedbackSession::create(rt->executor(), "/p", "s", 0);
    EXPECT_EQ(s.joined_command_logs(), "");
    // An entry has line breaks of its own but none at its end, so the join adds the single one
    // between entries. The second command printed nothing, which leaves its blank line.
    s.add_command_log("$ a\nx\n[退出码: 0]");
    s.add_command_log("$ b\n\n[退出码: 1]");
    EXPECT_EQ(s.joined_command_logs(), "$ a\nx\n[退出码: 0]\n$ b\n\n[退出码: 1]");
}

TEST(FeedbackSession, AnnouncementReachesSubscribersOnly) {
    auto rt = Runtime::current_thread();
    auto s = FeedbackSession::create(rt->executor(), "/p", "hello", 0);
    s.announce_new_session();  // nobody listens: dropped, no failure
    // Subscribing after the first announcement shows that a receiver gets no earlier messages:
    // just one arrives, and the channel is then empty.
    auto rx = s.subscribe(rt->executor());
    s.announce_new_session();
    auto ev = rx.try_recv();
    ASSERT_TRUE(ev && ev->is_message());
    EXPECT_EQ(*ev->text, R"({"action":"new_session_created","message":"新的会话已创建","session_info":{"project_directory":"/p","session_id":")" +
                             s.session_id + R"(","summary":"hello"},"type":"session_updated"})");
    EXPECT_FALSE(rx.try_recv().has_value());
    // Invalid UTF-8 in a text is replaced, never thrown on.
    s.broadcast(json{{"x", std::string("\xff")}});
    // The lone byte 0xFF comes out as EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(*rx.try_recv()->text, "{\"x\":\"\xEF\xBF\xBD\"}");
}

TEST(FeedbackSession, WaiterOnAnotherThreadIsWokenByComplete) {
    auto rt = Runtime::multi_thread(2);
    auto s = FeedbackSession::create(rt->executor(), "/p", "s", 0);
    // Waiting on the copied handle means that this thread does not touch `s` while the other one
    // changes it.
    auto notifier = s.notifier;  // the launcher keeps its own reference
    std::thread completer([&] {
        // The pause makes it likely that the wait begins first. The other order passes too,
        // because a signal sent early is kept for the next wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.complete(FeedbackResult{"done", "", {}});
    });
    // Ten seconds is only an upper bound; false would mean that the time ran out without a signal.
    bool woke = rt->block_on(notifier->wait_for(std::chrono::seconds(10)));
    // Joined before the test ends, since the thread uses `s` by reference.
    completer.join();
    EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace tovik::web
