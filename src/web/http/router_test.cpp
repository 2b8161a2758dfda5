/*
 * Drives the router without a network: run() builds a request, hands it to dispatch() and blocks
 * until the coroutine is done, so the tests read a finished Response. Each fixture test first adds
 * its routes to a fresh router. The helper tests call the query, target and entity tag functions
 * directly.
 */
#include "web/http/router.h"

#include <gtest/gtest.h>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "util/runtime.h"

namespace tovik::web {
namespace {

namespace asio = boost::asio;

class RouterTest : public ::testing::Test {
protected:
    std::unique_ptr<Runtime> rt = Runtime::current_thread();
    // No route here reads the server's state.
    std::shared_ptr<WebServer> state;
    Router r;

    // An empty `type` leaves Content-Type out altogether, which is how the 415 case without that
    // header is made.
    Response run(http::verb m, std::string target, std::string body = {}, std::string type = {}) {
        // 11 is Beast's number for HTTP/1.1.
        Request req{m, target, 11};
        if (!type.empty()) req.set(http::field::content_type, type);
        req.body() = std::move(body);
        // dispatch() takes the request by reference; blocking here keeps the local `req` alive
        // until the coroutine is done.
        return rt->block_on(r.dispatch(req, state));
    }
};

TEST_F(RouterTest, SyncAndAsyncHandlersAndMethods) {
    r.get("/sync", [](RouteContext&) { return Response::json({{"a", 1}}); });
    r.get("/async", [](RouteContext&) -> asio::awaitable<Response> {
        // The timer makes the handler really suspend, so dispatch() is also tested with a reply
        // that is not ready at once.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
        co_return Response::json({{"b", 2}});
    });
    // A second method on the same path joins the existing route. The Allow list below follows the
    // order in which the methods were added, with HEAD put in after GET.
    r.post("/async", [](RouteContext&) { return Response::json({{"posted", true}}); });
    EXPECT_EQ(run(http::verb::get, "/sync").body, R"({"a":1})");
    EXPECT_EQ(run(http::verb::get, "/async").body, R"({"b":2})");
    EXPECT_EQ(run(http::verb::post, "/async").body, R"({"posted":true})");
    EXPECT_EQ(run(http::verb::head, "/sync").body, R"({"a":1})");  // the writer drops it
    Response not_allowed = run(http::verb::delete_, "/async");
    EXPECT_EQ(not_allowed.status, http::status::method_not_allowed);
    EXPECT_EQ(std::string(not_allowed.headers[http::field::allow]), "GET,HEAD,POST");
    EXPECT_EQ(run(http::verb::post, "/sync").status, http::status::method_not_allowed);
    EXPECT_EQ(run(http::verb::get, "/nope").status, http::status::not_found);
    EXPECT_EQ(run(http::verb::get, "/sync/").status, http::status::not_found);
    EXPECT_EQ(run(http::verb::get, "/%73ync").status, http::status::not_found);  // matched as sent
}

TEST_F(RouterTest, JsonBodies) {
    r.post_json("/j", [](RouteContext&, const nlohmann::json& body) { return Response::json(body); });
    r.post_json("/ja", [](RouteContext&, const nlohmann::json& body) -> asio::awaitable<Response> {
        co_return Response::json({{"got", body}});
    });
    EXPECT_EQ(run(http::verb::post, "/j", R"({"x":[1,2]})", "application/json").body, R"({"x":[1,2]})");
    // Type and subtype are compared without regard to case, after the charset parameter is cut
    // off.
    EXPECT_EQ(run(http::verb::post, "/ja", "[1]", "Application/JSON; charset=utf-8").body, R"({"got":[1]})");
    EXPECT_EQ(run(http::verb::post, "/j", "{}").status, http::status::unsupported_media_type);
    EXPECT_EQ(run(http::verb::post, "/j", "{}", "text/json").status, http::status::unsupported_media_type);
    EXPECT_EQ(run(http::verb::post, "/j", "{", "application/json").status, http::status::bad_request);
    // The byte 0xFF never occurs in UTF-8: the quotes are balanced, yet the body is refused.
    EXPECT_EQ(run(http::verb::post, "/j", "\"\xff\"", "application/json").status, http::status::bad_request);
}

TEST_F(RouterTest, PrefixRoutesDecodeTheRest) {
    r.get_prefix("/static/", [](RouteContext& c) { return Response::text(http::status::ok, c.param, "text/plain"); });
    EXPECT_EQ(run(http::verb::get, "/static/a%20b/c.js").body, "a b/c.js");
    EXPECT_EQ(run(http::verb::get, "/static/a%5Cb").body, "a\\b");
    EXPECT_EQ(run(http::verb::get, "/static/100%").body, "100%");  // a broken escape stays as it is
    EXPECT_EQ(run(http::verb::get, "/static/%E4%BD%A0").body, "你");
    // %C3 decodes to a lead byte with nothing after it, which is not valid UTF-8, so the handler
    // does not run.
    EXPECT_EQ(run(http::verb::get, "/static/%C3").status, http::status::bad_request);
    EXPECT_EQ(run(http::verb::get, "/static/").status, http::status::not_found);
    // The prefix matches and only the method is wrong: 405, not 404.
    EXPECT_EQ(run(http::verb::post, "/static/x").status, http::status::method_not_allowed);
}

TEST(HttpHelpers, QueryAndTarget) {
    EXPECT_EQ(query_param("a=1&token=x%2Fy&b", "token"), "x/y");
    // The whole key must match, so "tokens" does not count as "token".
    EXPECT_EQ(query_param("tokens=1", "token"), std::nullopt);
    EXPECT_EQ(query_param("", "token"), std::nullopt);
    EXPECT_EQ(target_path("/a/b?c=d"), "/a/b");
    EXPECT_EQ(target_query("/a/b?c=d"), "c=d");
}

TEST(HttpHelpers, EntityTags) {
    const std::string tag = ReplyTag().add("ab").add("c").add(7).text();
    EXPECT_EQ(tag, ReplyTag().add("ab").add("c").add(7).text());
    // 16 hex digits and two quotes.
    EXPECT_EQ(tag.size(), 18u);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    // Each differs from `tag` in one way: where the bytes are split, the number's value, or the
    // number left out.
    for (const std::string& other : {ReplyTag().add("a").add("bc").add(7).text(), ReplyTag().add("ab").add("c").add(8).text(),
                                     ReplyTag().add("ab").add("c").text()})
        EXPECT_NE(tag, other);
    struct Case {
        std::vector<std::string> headers;
        bool hit;
    } cases[] = {
        {{}, false},
        {{tag}, true},
        {{"W/" + tag}, true},
        {{"\"0000000000000000\", " + tag}, true},
        {{"\"0000000000000000\"", tag}, true},  // two header lines
        {{"*"}, true},
        {{"\"0000000000000000\""}, false},
        {{tag.substr(1, 16)}, false},  // unquoted
    };
    for (const auto& c : cases) {
        Request req{http::verb::get, "/api/current-session", 11};
        // insert() adds a line where set() would replace the earlier one; the case with two header
        // lines needs both.
        for (const auto& h : c.headers) req.insert(http::field::if_none_match, h);
        EXPECT_EQ(if_none_match_hits(req, tag), c.hit) << (c.headers.empty() ? "" : c.headers[0]);
    }
}

}  // namespace
}  // namespace tovik::web
