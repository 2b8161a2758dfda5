/*
 * Turns a clock reading into UTC calendar text by splitting it into whole days, whole seconds
 * within the day and leftover nanoseconds.
 */
#include "util/time_format.h"

#include <cstdio>

namespace tovik {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch());
    // floor rounds toward the past where duration_cast would round toward zero: 12 hours before
    // the epoch gives day -1 with 12 hours left, hence 1969-12-31T12:00:00.
    auto day_start = floor<days>(ns_total);
    const year_month_day ymd{sys_days{day_start}};
    auto in_day = ns_total - day_start;  // non-negative, also before 1970
    const auto secs = duration_cast<seconds>(in_day);
    const long long ns = (in_day - secs).count();
    const hh_mm_ss<seconds> hms{secs};

    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                          static_cast<int>(hms.seconds().count()));
    std::string out(buf, static_cast<size_t>(n));
    // The widest unit that divides ns needs the fewest digits, so milliseconds are tried first:
    // 123000000 gives .123, 1000 gives .000001 and 123456700 takes all nine.
    if (ns != 0) {
        if (ns % 1000000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%03lld", ns / 1000000);
        } else if (ns % 1000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%06lld", ns / 1000);
        } else {
            n = std::snprintf(buf, sizeof buf, ".%09lld", ns);
        }
        out.append(buf, static_cast<size_t>(n));
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339_utc() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace tovik
