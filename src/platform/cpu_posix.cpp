/*
 * Counts the affinity mask once, in a static whose initialization is thread-safe; if the call
 * fails, hardware_concurrency stands in, with its 0 (unknown) raised to 1.
 */
#include "platform/cpu.h"

#include <sched.h>

#include <thread>

namespace tovik::platform {

unsigned usable_cores() {
    static const unsigned n = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0) {
            const int count = CPU_COUNT(&set);
            if (count > 0) return static_cast<unsigned>(count);
        }
        const unsigned all = std::thread::hardware_concurrency();
        return all == 0 ? 1u : all;
    }();
    return n;
}

}  // namespace tovik::platform
