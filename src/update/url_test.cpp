/*
 * Pins down how update URLs are split, how loopback hosts are told apart and how redirect targets
 * are resolved. parse_url and is_loopback_url take raw text, while resolve_location needs a base
 * that is already parsed. The tests share no state, so their order does not matter.
 */
#include "update/url.h"

#include <gtest/gtest.h>

namespace tovik::update {
namespace {

TEST(UpdateUrl, ParsesAbsoluteHttpAndHttpsOnly) {
    auto u = parse_url("HTTPS://Updates.Example:8443/api/update/check?platform=linux#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->host, "updates.example");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->target, "/api/update/check?platform=linux");
    EXPECT_EQ(u->host_header, "updates.example:8443");

    // The brackets of an IPv6 literal are dropped from host but return in host_header, where they
    // keep the address apart from the port.
    auto v6 = parse_url("http://[::1]:9000");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->target, "/");
    EXPECT_EQ(v6->host_header, "[::1]:9000");
    EXPECT_EQ(parse_url("https://a.example?x=1")->target, "/?x=1");
    EXPECT_EQ(parse_url("https://a.example//api")->target, "//api");
    // 80 is the default port of http, so host_header leaves it out, while 8443 above stays.
    EXPECT_EQ(parse_url("http://127.0.0.1:80/")->host_header, "127.0.0.1");

    // Ports 0 and 65536 sit just outside the accepted range of 1 to 65535.
    for (const char* bad : {"/api/update/check?platform=linux", "", "ftp://a.example/", "file:///etc/passwd",
                            "https://", "https://:443/", "https://user@a.example/", "https://a.example:0/",
                            "https://a.example:65536/", "https://a.example:x/", "https://[::1/", "https://[nothex]/",
                            "https://a b/", "https://a.example/pa th"}) {
        EXPECT_FALSE(parse_url(bad)) << bad;
    }
}

TEST(UpdateUrl, LoopbackHostsOnly) {
    for (const char* url : {"http://127.0.0.1:1/", "http://127.9.8.7/", "http://localhost:5/", "http://LOCALHOST/",
                            "http://[::1]:2/"}) {
        EXPECT_TRUE(is_loopback_url(url)) << url;
    }
    for (const char* url : {"http://0.0.0.0:1/", "http://10.0.0.1/", "http://localhost.example/", "http://127.1/",
                            "http://[::ffff:127.0.0.1]/", "http://[::]/", "http://128.0.0.1/", "not a url"}) {
        EXPECT_FALSE(is_loopback_url(url)) << url;
    }
}

TEST(UpdateUrl, RedirectLocations) {
    const Url base = *parse_url("https://a.example:8443/dl/pkg.gz?x=1");
    // A relative name replaces the last path segment and drops the old query, so next.gz takes the
    // place of pkg.gz?x=1. A bare query keeps the path.
    struct Case {
        const char* location;
        const char* want;
    } cases[] = {
        {"https://b.example/new", "https://b.example/new"},
        {"//c.example/p", "https://c.example/p"},
        {"/other", "https://a.example:8443/other"},
        {"next.gz", "https://a.example:8443/dl/next.gz"},
        {"?y=2", "https://a.example:8443/dl/pkg.gz?y=2"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_location(base, c.location).value_or("-"), c.want) << c.location;
    EXPECT_FALSE(resolve_location(base, ""));
    EXPECT_FALSE(resolve_location(base, "ftp://x.example/"));
}

}  // namespace
}  // namespace tovik::update
