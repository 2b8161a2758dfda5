/*
 * Pins down the rules declared in web/access.h: which Host and Origin values pass, which hosts
 * count as loopback, which peers must show a token, and how an address becomes a URL. The token
 * cases take a policy from access_policy_for, build requests with make, and hand both to
 * check_access with the peer's address. They vary one thing at a time, the peer, the query or the
 * cookie, so a failure points at one rule.
 */
#include "web/access.h"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(access_policy_for("127.0.0.1").require_token);
    EXPECT_TRUE(access_policy_for("0.0.0.0").require_token);
}

// The version 11 is HTTP/1.1. set() replaces a field of the same name, so of a repeated header
// only the last value stays.
Request make(http::verb m, std::string target, std::vector<std::pair<http::field, std::string>> h) {
    Request r{m, target, 11};
    for (auto& [f, v] : h) r.set(f, v);
    return r;
}

TEST(Access, TokenForPeersBeyondLoopback) {
    const AccessPolicy lan = access_policy_for("0.0.0.0");
    const auto remote = ip::make_address("192.168.1.7");
    const auto local = ip::make_address("127.0.0.1");
    const auto mapped = ip::make_address("::ffff:127.0.0.1");
    const std::string tok = process_access_token();
    EXPECT_EQ(tok.size(), 32u);
    auto get = [](std::string target, std::vector<std::pair<http::field, std::string>> h = {}) {
        // Host goes in first, so a Host given by a test case would replace it in make.
        h.insert(h.begin(), {http::field::host, "192.168.1.2:8765"});
        return make(http::verb::get, std::move(target), std::move(h));
    };
    EXPECT_TRUE(check_access(get("/"), local, false, lan).allowed);
    // An IPv4 client on a dual-stack socket shows up with such a mapped address.
    EXPECT_TRUE(check_access(get("/"), mapped, false, lan).allowed);
    EXPECT_FALSE(check_access(get("/"), remote, false, lan).allowed);
    auto with_query = check_access(get("/?lang=en&token=" + tok), remote, false, lan);
    EXPECT_TRUE(with_query.allowed);
    EXPECT_TRUE(with_query.set_cookie);
    // One character short: 31 instead of 32.
    EXPECT_FALSE(check_access(get("/?token=" + tok.substr(1)), remote, false, lan).allowed);
    auto with_cookie = check_access(get("/", {{http::field::cookie, "a=b; tovik_token=" + tok}}), remote, false, lan);
    EXPECT_TRUE(with_cookie.allowed);
    // The browser already holds the cookie, so it is not set again.
    EXPECT_FALSE(with_cookie.set_cookie);
    // Loopback-only servers never ask for it.
    EXPECT_TRUE(check_access(get("/"), remote, false, access_policy_for("127.0.0.1")).allowed);
}

TEST(Access, UrlsBracketIpv6) {
    EXPECT_EQ(http_url("127.0.0.1", 8765), "http://127.0.0.1:8765");
    EXPECT_EQ(http_url("::1", 80), "http://[::1]:80");
    EXPECT_EQ(http_url("[::1]", 80), "http://[::1]:80");
    EXPECT_EQ(http_url("0.0.0.0", 1), "http://0.0.0.0:1");
}

}  // namespace
}  // namespace tovik::web
