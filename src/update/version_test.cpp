/*
 * Checks which texts count as newer than a fixed version, and how single parts are read.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace tovik::update {
namespace {

TEST(UpdateVersion, OnlyAStrictlyHigherNumericVersionIsNewer) {
    struct Case {
        const char* candidate;
        bool newer;
    } cases[] = {
        {"2.0.31", true},    {"v2.0.31", true},     {"2.1", true},        {"3", true},
        {"2.0.30.1", true},  {"2.0.100", true},     {"10.0.0", true},     {"2.0.30", false},
        {"v2.0.30", false},  {"2.0.30.0", false},   {"2.0", false},       {"2.0.29", false},
        {"1.99.99", false},  {"2.0.3", false},      {"", false},          {"v", false},
        {"2.0.31-beta", false}, {"2.0.31.0.1", false}, {"2..31", false},  {".2.0.31", false},
        {"2.0.31.", false},  {"V2.0.31", false},    {" 2.0.31", false},   {"2.0.x", false},
        {"+3", false},       {"99999999999999999999999", false},
    };
    // Against 2.0.30, "2.0.100" wins as a number though it would lose as text, and "2.0" loses
    // because its missing third part reads as 0.
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.candidate, "2.0.30"), c.newer) << c.candidate;
}

TEST(UpdateVersion, PartsCompareAsNumbersWithMissingPartsZero) {
    EXPECT_EQ(parse_version("1.2"), (Version{1, 2, 0, 0}));
    // The largest 64-bit value still parses; one more, tested below, is refused instead of
    // wrapping to 0.
    EXPECT_EQ(parse_version("v18446744073709551615"), (Version{18446744073709551615ull, 0, 0, 0}));
    // Leading zeros do not switch to octal: 010 is ten.
    EXPECT_EQ(parse_version("0007.010"), (Version{7, 10, 0, 0}));
    EXPECT_FALSE(parse_version("18446744073709551616"));
    EXPECT_TRUE(is_newer_version("1.10", "1.9"));
    // An unreadable current version gives false even when the candidate is valid.
    EXPECT_FALSE(is_newer_version("2.0.31", "garbage"));
}

}  // namespace
}  // namespace tovik::update
