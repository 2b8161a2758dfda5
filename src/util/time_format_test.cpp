/*
 * Checks format_rfc3339_utc against exact strings for fixed instants, and the current-time variant
 * against a pattern, as its value changes with each run.
 */
#include "util/time_format.h"

#include <gtest/gtest.h>

#include <regex>

namespace tovik {
namespace {

using namespace std::chrono;

TEST(TimeFormat, FractionUsesFewestOfThreeSixOrNineDigits) {
    const sys_seconds base = sys_days{2025y / March / 1} + 8h + 15min + 30s;
    // 100ms keeps its trailing zeros because the width is three digits at least, and 123456700ns
    // takes nine because 700 ns remain after the whole microseconds.
    struct Case {
        nanoseconds frac;
        const char* want;
    } cases[] = {
        {0ns, "2025-03-01T08:15:30+00:00"},
        {123ms, "2025-03-01T08:15:30.123+00:00"},
        {100ms, "2025-03-01T08:15:30.100+00:00"},
        {1ms, "2025-03-01T08:15:30.001+00:00"},
        {123456us, "2025-03-01T08:15:30.123456+00:00"},
        {1us, "2025-03-01T08:15:30.000001+00:00"},
        {123456700ns, "2025-03-01T08:15:30.123456700+00:00"},
        {1ns, "2025-03-01T08:15:30.000000001+00:00"},
        {999999999ns, "2025-03-01T08:15:30.999999999+00:00"},
    };
    for (const auto& c : cases) {
        // A sum in nanoseconds does not convert implicitly to a clock with a coarser tick, hence
        // the duration_cast.
        EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(duration_cast<system_clock::duration>(
                      base.time_since_epoch() + c.frac))),
                  c.want);
    }
}

TEST(TimeFormat, DatesAcrossEpochAndLeapDay) {
    // A default time_point is the epoch, where day count and time of day are both zero.
    EXPECT_EQ(format_rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(format_rfc3339_utc(sys_days{2024y / February / 29} + 23h + 59min + 59s),
              "2024-02-29T23:59:59+00:00");
    // Before the epoch the day still starts at midnight, not one day late.
    EXPECT_EQ(format_rfc3339_utc(sys_days{1969y / December / 31} + 12h + 500ms),
              "1969-12-31T12:00:00.500+00:00");
}

TEST(TimeFormat, NowHasTheShape) {
    // The fraction is optional, since the clock may land on a whole second.
    static const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    EXPECT_TRUE(std::regex_match(now_rfc3339_utc(), shape));
}

}  // namespace
}  // namespace tovik
