#include "web/routes/static_routes.h"

#include <gtest/gtest.h>

#include "web/http/assets.h"

namespace tovik::web {
namespace {

TEST(StaticRoutes, TheStampIsTheDigestsFirstDigits) {
    AssetRecord file{"css/x.css", std::nullopt, std::nullopt, {}, "body{}"};
    file.sha256 = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71};
    struct Case {
        std::string_view query;
        bool stamped;
    } cases[] = {
        {"v=0a1b2c3d4e5f", true},
        {"lang=en&v=0a1b2c3d4e5f", true},
        {"v=0A1B2C3D4E5F", false},     // the build writes lower case
        {"v=0a1b2c3d4e5", false},      // too short
        {"v=0a1b2c3d4e5f6", false},    // too long
        {"v=0a1b2c3d4e50", false},     // another file's bytes
        {"v=2025010510", false},       // a typed stamp
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(carries_stamp(c.query, file), c.stamped) << c.query;
}

}  // namespace
}  // namespace tovik::web
