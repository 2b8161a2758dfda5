#include "desktop/http_get.h"

#include <gtest/gtest.h>

#include "desktop/test_http_server.h"

namespace tovik::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;

TEST(HttpGet, ReadsStatusAndBodyAndSendsPathAndHost) {
    FakeHttpServer server([](const std::string&) { return FakeReply{200, R"({"has_session":true})"}; });
    auto reply = http_get(server.url() + "/api/current-session?x=1#frag", 2s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, R"({"has_session":true})");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].substr(0, seen[0].find("\r\n")), "GET /api/current-session?x=1 HTTP/1.1");
    EXPECT_NE(seen[0].find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
}

TEST(HttpGet, AnErrorStatusIsStillAReply) {
    FakeHttpServer server([](const std::string&) { return FakeReply{500, "{}"}; });
    auto reply = http_get(server.url(), 2s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 500u);
    EXPECT_EQ(reply->body, "{}");
    EXPECT_EQ(server.requests().at(0).substr(0, 14), "GET / HTTP/1.1");
}

TEST(HttpGet, GivesUpAtTheDeadlineOfASlowServer) {
    FakeHttpServer server([](const std::string&) { return FakeReply{200, "{}", 1500ms}; });
    auto start = std::chrono::steady_clock::now();
    auto reply = http_get(server.url(), 200ms);
    EXPECT_FALSE(reply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

TEST(HttpGet, Failures) {
    FakeHttpServer hangs_up([](const std::string&) { return FakeReply{200, "", 0ms, true}; });
    FakeHttpServer big([](const std::string&) { return FakeReply{200, std::string(5000, 'x')}; });
    unsigned short closed_port = 0;
    {
        FakeHttpServer gone([](const std::string&) { return FakeReply{}; });
        closed_port = gone.port();
    }
    EXPECT_FALSE(http_get(hangs_up.url(), 2s));
    EXPECT_FALSE(http_get(big.url(), 2s, 1000));
    EXPECT_TRUE(http_get(big.url(), 2s, 10000));
    EXPECT_FALSE(http_get("http://127.0.0.1:" + std::to_string(closed_port) + "/", 2s));
    EXPECT_FALSE(http_get("https://127.0.0.1/", 2s));
    EXPECT_FALSE(http_get("not a url", 2s));
}

}  // namespace
}  // namespace tovik::desktop
