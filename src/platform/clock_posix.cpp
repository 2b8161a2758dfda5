/*
 * Reads the Linux boot-time clock and joins its seconds and nanoseconds into one duration.
 */
#include "platform/clock.h"

#include <time.h>

namespace tovik::platform {

std::chrono::nanoseconds time_since_boot() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace tovik::platform
