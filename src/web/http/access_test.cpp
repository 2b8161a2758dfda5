#include "web/http/access.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "web/http/token.h"

namespace tovik::web {
namespace {

namespace ip = boost::asio::ip;

TEST(Access, HostHeader) {
    struct Case {
        const char* host;
        const char* configured;
        bool want;
    } cases[] = {
        {"127.0.0.1:8765", "127.0.0.1", true},  {"127.0.0.1", "127.0.0.1", true},
        {"localhost:8765", "127.0.0.1", true},  {"LocalHost", "127.0.0.1", true},
        {"[::1]:8765", "127.0.0.1", true},      {"10.0.0.5:8765", "127.0.0.1", true},
        {"evil.example", "127.0.0.1", false},   {"evil.example:8765", "127.0.0.1", false},
        {"127.0.0.1.nip.io", "127.0.0.1", false}, {"", "127.0.0.1", false},
        {"mybox.lan:8765", "mybox.lan", true},  {"MYBOX.lan", "mybox.lan", true},
        {"mybox.lan", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_header_allowed(c.host, c.configured), c.want) << c.host;
}

TEST(Access, OriginMustBeOwn) {
    EXPECT_TRUE(origin_allowed("http://127.0.0.1:8765", "127.0.0.1:8765"));
    EXPECT_TRUE(origin_allowed("http://LOCALHOST:8765", "localhost:8765"));
    EXPECT_FALSE(origin_allowed("http://127.0.0.1:8766", "127.0.0.1:8765"));
    EXPECT_FALSE(origin_allowed("https://127.0.0.1:8765", "127.0.0.1:8765"));
    EXPECT_FALSE(origin_allowed("null", "127.0.0.1:8765"));
    EXPECT_FALSE(origin_allowed("http://", ""));
}

TEST(Access, LoopbackHosts) {
    for (const char* h : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost", "::ffff:127.0.0.1"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char* h : {"0.0.0.0", "::", "[::]", "192.168.1.2", "example.com", ""})
        EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(Access, EveryRequestNeedsTheTokenOnLoopbackToo) {
    const AccessPolicy policy = access_policy_for("127.0.0.1", 8765);
    const std::string tok = process_token();
    // An assertion that stops the test, since the rows below cut and embed the token.
    ASSERT_EQ(tok.size(), 32u);
    using H = std::vector<std::pair<std::string, std::string>>;
    // The old cookie's name carries the port. It holds the right token here, so the rows that
    // refuse it show that the cookie itself is not accepted, whatever its value.
    const std::string stale = "tovik_token_8765=" + tok;
    // Rows that leave out the last field expect no stale cookie. The token cut by substr(1) has 31
    // characters and fails on length, while "nope" next to the right token passes because one
    // matching header is enough. "/staticx" lacks the slash after "static", so it is no embedded
    // file. The rows with a foreign Host or Origin carry a right token or an open path and still
    // expect forbidden, so those checks must run first.
    struct Case {
        http::verb method;
        std::string target;
        H headers;
        bool upgrade;
        AccessDecision::Verdict want;
        bool drop_stale_cookie = false;
    } cases[] = {
        {http::verb::get, "/", {}, false, AccessDecision::no_token},
        {http::verb::get, "/ws", {}, true, AccessDecision::no_token},
        {http::verb::post, "/api/submit-feedback", {}, false, AccessDecision::no_token},
        {http::verb::get, "/?token=" + tok.substr(1), {}, false, AccessDecision::no_token},
        {http::verb::get, "/", {{"X-Tovik-Token", "nope"}}, false, AccessDecision::no_token},
        // A cookie opens nothing: a browser sends it to every port of the host.
        {http::verb::get, "/", {{"Cookie", stale}}, false, AccessDecision::no_token, true},
        {http::verb::get, "/ws", {{"Cookie", stale}}, true, AccessDecision::no_token, true},
        // The page's address, its requests and its socket carry ?token=.
        {http::verb::get, "/?token=" + tok, {}, false, AccessDecision::allow},
        {http::verb::head, "/?lang=en&token=" + tok + "&x=1", {}, false, AccessDecision::allow},
        {http::verb::get, "/ws?token=" + tok, {}, true, AccessDecision::allow},
        {http::verb::post, "/api/submit-feedback?lang=en&token=" + tok, {}, false, AccessDecision::allow},
        {http::verb::get, "/?token=" + tok, {{"Cookie", "a=b; " + stale}}, false, AccessDecision::allow, true},
        // Our own peers: the header.
        {http::verb::get, "/api/version", {{"X-Tovik-Token", tok}}, false, AccessDecision::allow},
        {http::verb::post, "/api/restart", {{"x-tovik-token", tok}}, false, AccessDecision::allow},
        {http::verb::get, "/", {{"X-Tovik-Token", "nope"}, {"X-Tovik-Token", tok}}, false, AccessDecision::allow},
        // The embedded files need none; nothing else under their names does.
        {http::verb::get, "/static/js/app.js", {}, false, AccessDecision::allow},
        {http::verb::head, "/favicon.ico", {}, false, AccessDecision::allow},
        {http::verb::post, "/static/js/app.js", {}, false, AccessDecision::no_token},
        {http::verb::get, "/static/x", {}, true, AccessDecision::no_token},
        {http::verb::get, "/staticx", {}, false, AccessDecision::no_token},
        // The other checks come first.
        {http::verb::get, "/?token=" + tok, {{"Host", "evil.example"}}, false, AccessDecision::forbidden},
        {http::verb::get, "/static/js/app.js", {{"Host", "evil.example"}}, false, AccessDecision::forbidden},
        {http::verb::post, "/?token=" + tok, {{"Origin", "http://evil.example"}}, false, AccessDecision::forbidden},
        {http::verb::get, "/ws?token=" + tok, {{"Origin", "http://127.0.0.1:8766"}}, true, AccessDecision::forbidden},
        // Two Host headers, a good one first.
        {http::verb::get, "/?token=" + tok, {{"Host", "127.0.0.1:8765"}, {"Host", "evil.example"}}, false, AccessDecision::bad_request},
    };
    for (auto& c : cases) {
        Request r{c.method, c.target, 11};
        bool has_host = false;
        for (auto& [f, v] : c.headers) has_host = has_host || f == "Host";
        // A default Host is added only where the row has none; otherwise the rows with their own
        // Host would all become bad requests for having two.
        if (!has_host) r.insert(http::field::host, "127.0.0.1:8765");
        // insert() keeps repeated fields, where set() would replace them. The rows with two Host
        // or two X-Tovik-Token headers depend on it.
        for (auto& [f, v] : c.headers) r.insert(f, v);
        AccessDecision d = check_access(r, c.upgrade, policy);
        EXPECT_EQ(d.verdict, c.want) << c.target;
        // Checked on refusals as well: the old cookie is reported even when the verdict is
        // no_token.
        EXPECT_EQ(d.drop_stale_cookie, c.drop_stale_cookie) << c.target;
    }
    // The name has to equal the one in `stale`, port included, or the browser would not drop that
    // cookie.
    EXPECT_EQ(stale_cookie_removal(policy), "tovik_token_8765=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
}

TEST(Access, UrlsBracketIpv6) {
    EXPECT_EQ(http_url("127.0.0.1", 8765), "http://127.0.0.1:8765");
    EXPECT_EQ(http_url("::1", 80), "http://[::1]:80");
    // Brackets already present are not doubled.
    EXPECT_EQ(http_url("[::1]", 80), "http://[::1]:80");
    EXPECT_EQ(http_url("0.0.0.0", 1), "http://0.0.0.0:1");
}

}  // namespace
}  // namespace tovik::web
