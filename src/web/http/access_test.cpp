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

Request make(http::verb m, std::string target, std::vector<std::pair<http::field, std::string>> h) {
    Request r{m, target, 11};
    for (auto& [f, v] : h) r.insert(f, v);
    return r;
}

TEST(Access, EveryRequestNeedsTheTokenOnLoopbackToo) {
    const AccessPolicy policy = access_policy_for("127.0.0.1", 8765);
    const std::string tok = process_token();
    ASSERT_EQ(tok.size(), 32u);
    EXPECT_EQ(policy.cookie_name, "tovik_token_8765");
    using H = std::vector<std::pair<http::field, std::string>>;
    const std::string good = "tovik_token_8765=" + tok;
    struct Case {
        http::verb method;
        std::string target;
        H headers;
        bool upgrade;
        AccessDecision::Verdict want;
        std::optional<std::string> redirect;
        bool set_cookie;
    } cases[] = {
        {http::verb::get, "/", {}, false, AccessDecision::forbidden, {}, false},
        {http::verb::get, "/ws", {}, true, AccessDecision::forbidden, {}, false},
        {http::verb::post, "/api/submit-feedback", {}, false, AccessDecision::forbidden, {}, false},
        {http::verb::get, "/?token=" + tok.substr(1), {}, false, AccessDecision::forbidden, {}, false},
        {http::verb::get, "/", {{http::field::cookie, "tovik_token_8765=nope"}}, false, AccessDecision::forbidden, {}, false},
        // Another port's cookie is another server's.
        {http::verb::get, "/", {{http::field::cookie, "tovik_token_8766=" + tok}}, false, AccessDecision::forbidden, {}, false},
        {http::verb::get, "/", {{http::field::cookie, "a=b; " + good}}, false, AccessDecision::allow, {}, false},
        {http::verb::get, "/", {{http::field::cookie, "a=b"}, {http::field::cookie, good}}, false, AccessDecision::allow, {}, false},
        {http::verb::get, "/ws", {{http::field::cookie, good}}, true, AccessDecision::allow, {}, false},
        // The launcher's address: a redirect to the clean one with the cookie.
        {http::verb::get, "/?token=" + tok, {}, false, AccessDecision::allow, "/", true},
        {http::verb::head, "/?lang=en&token=" + tok + "&x=1", {}, false, AccessDecision::allow, "/?lang=en&x=1", true},
        {http::verb::get, "/static/app.js?token=" + tok, {}, false, AccessDecision::allow, "/static/app.js", true},
        // No redirect for what a redirect would break.
        {http::verb::get, "/ws?token=" + tok, {}, true, AccessDecision::allow, {}, true},
        {http::verb::post, "/api/submit-feedback?token=" + tok, {}, false, AccessDecision::allow, {}, true},
        // The other checks come first.
        {http::verb::get, "/", {{http::field::host, "evil.example"}, {http::field::cookie, good}}, false, AccessDecision::forbidden, {}, false},
        {http::verb::post, "/?token=" + tok, {{http::field::origin, "http://evil.example"}}, false, AccessDecision::forbidden, {}, false},
        // Two Host headers, a good one first.
        {http::verb::get, "/", {{http::field::host, "127.0.0.1:8765"}, {http::field::host, "evil.example"}, {http::field::cookie, good}}, false, AccessDecision::bad_request, {}, false},
    };
    for (auto& c : cases) {
        H headers = c.headers;
        bool has_host = false;
        for (auto& [f, v] : headers) has_host = has_host || f == http::field::host;
        if (!has_host) headers.insert(headers.begin(), {http::field::host, "127.0.0.1:8765"});
        AccessDecision d = check_access(make(c.method, c.target, headers), c.upgrade, policy);
        EXPECT_EQ(d.verdict, c.want) << c.target;
        EXPECT_EQ(d.redirect, c.redirect) << c.target;
        EXPECT_EQ(d.set_cookie, c.set_cookie) << c.target;
    }
    EXPECT_EQ(token_cookie(policy), "tovik_token_8765=" + tok + "; Path=/; HttpOnly; SameSite=Strict");
}

TEST(Access, BrowsersKeepTheUsersSecretPeersShowTheProcessToken) {
    const std::string secret(32, 'e');
    const std::string tok = process_token();
    const AccessPolicy policy = access_policy_for("127.0.0.1", 8765, secret);
    struct Case {
        std::string target;
        std::string cookie;
        AccessDecision::Verdict want;
    } cases[] = {
        {"/", "tovik_token_8765=" + secret, AccessDecision::allow},  // a page opened by an earlier server
        {"/", "tovik_token_8765=" + tok, AccessDecision::allow},     // a peer that read the token file
        {"/?token=" + secret, "", AccessDecision::forbidden},        // addresses carry the process token only
        {"/?token=" + tok, "", AccessDecision::allow},
        {"/", "tovik_token_8766=" + secret, AccessDecision::forbidden},
        {"/", "tovik_token_8765=" + std::string(32, 'f'), AccessDecision::forbidden},
    };
    for (const auto& c : cases) {
        Request r{http::verb::get, c.target, 11};
        r.set(http::field::host, "127.0.0.1:8765");
        if (!c.cookie.empty()) r.set(http::field::cookie, c.cookie);
        EXPECT_EQ(check_access(r, false, policy).verdict, c.want) << c.target << " " << c.cookie;
    }
    EXPECT_EQ(token_cookie(policy), "tovik_token_8765=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
}

TEST(Access, UrlsBracketIpv6) {
    EXPECT_EQ(http_url("127.0.0.1", 8765), "http://127.0.0.1:8765");
    EXPECT_EQ(http_url("::1", 80), "http://[::1]:80");
    EXPECT_EQ(http_url("[::1]", 80), "http://[::1]:80");
    EXPECT_EQ(http_url("0.0.0.0", 1), "http://0.0.0.0:1");
}

}  // namespace
}  // namespace tovik::web
