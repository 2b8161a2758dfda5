#include "desktop/navigation.h"

#include <gtest/gtest.h>

namespace tovik::desktop {
namespace {

struct OriginCase {
    const char* url;
    std::optional<Origin> origin;
};

TEST(Navigation, ParsesOrigins) {
    const OriginCase cases[] = {
        {"http://127.0.0.1:8765", Origin{"http", "127.0.0.1", 8765}},
        {"http://127.0.0.1:8765/api/x?y#z", Origin{"http", "127.0.0.1", 8765}},
        {"HTTP://LocalHost/", Origin{"http", "localhost", 80}},
        {"http://host:/", Origin{"http", "host", 80}},
        {"https://example.com", Origin{"https", "example.com", 443}},
        {"https://example.com:443/", Origin{"https", "example.com", 443}},
        {"ws://127.0.0.1:8765/ws", Origin{"ws", "127.0.0.1", 8765}},
        {"http://[::1]:8765/", Origin{"http", "[::1]", 8765}},
        {"http://[::1]/", Origin{"http", "[::1]", 80}},
        // The host follows the last '@'; what precedes it is user information.
        {"http://127.0.0.1:8765@other.host/", Origin{"http", "other.host", 80}},
        {"http://a@b@evil.example:81/", Origin{"http", "evil.example", 81}},
        // A backslash ends the authority, as in browsers.
        {"http://127.0.0.1:8765\\@evil.example/", Origin{"http", "127.0.0.1", 8765}},
        {"http://127.0.0.1:87650/", std::nullopt},
        {"http://127.0.0.1:65536/", std::nullopt},
        {"http://127.0.0.1:80a/", std::nullopt},
        {"http://[::1/", std::nullopt},
        {"http://[::1]x/", std::nullopt},
        {"http:///path", std::nullopt},
        {"http:/127.0.0.1/", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"about:blank", std::nullopt},
        {"data:text/html,x", std::nullopt},
        {"127.0.0.1:8765", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_origin(c.url), c.origin) << c.url;
}

struct NavigationCase {
    const char* target;
    bool allowed;
};

TEST(Navigation, KeepsOnlyThePagesOwnOriginAndLocalPages) {
    const std::string base = "http://127.0.0.1:8765";
    const NavigationCase cases[] = {
        {"http://127.0.0.1:8765", true},
        {"http://127.0.0.1:8765/", true},
        {"http://127.0.0.1:8765/static/css/main.css?v=1", true},
        {"http://127.0.0.1:8765#top", true},
        {"HTTP://127.0.0.1:8765/x", true},
        {"about:blank", true},
        {"about:srcdoc", true},
        {"data:text/html,<p>x</p>", true},
        {"blob:http://127.0.0.1:8765/5a0c-42", true},
        {"blob:http://evil.example/5a0c-42", false},
        // Text-prefix look-alikes of the base are other origins.
        {"http://127.0.0.1:8765@other.host/", false},
        {"http://127.0.0.1:87650/", false},
        {"http://127.0.0.1:8765.evil.example/", false},
        {"http://127.0.0.1:8766/", false},
        {"https://127.0.0.1:8765/", false},
        {"http://localhost:8765/", false},
        {"http://127.0.0.1/", false},
        {"http://127.0.0.1", false},
        {"https://github.com/", false},
        {"mailto:someone@example.com", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(navigation_allowed(base, c.target), c.allowed) << c.target;
}

TEST(Navigation, DefaultPortsMatchTheirExplicitForm) {
    EXPECT_TRUE(navigation_allowed("http://localhost", "http://localhost:80/x"));
    EXPECT_TRUE(navigation_allowed("https://h:443/", "https://h/y"));
    EXPECT_FALSE(navigation_allowed("http://localhost", "http://localhost:443/"));
}

TEST(Navigation, AnUnreadableBaseStillLoadsItself) {
    EXPECT_TRUE(navigation_allowed("weird-base", "weird-base"));
    EXPECT_FALSE(navigation_allowed("weird-base", "weird-base/x"));
    EXPECT_FALSE(navigation_allowed("weird-base", "http://127.0.0.1/"));
}

}  // namespace
}  // namespace tovik::desktop
