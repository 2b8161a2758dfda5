/*
 * Counts the set bits of the process's affinity mask once. The mask is 0 when the process spans
 * several processor groups; hardware_concurrency, raised to at least 1, then stands in.
 */
#include "platform/cpu.h"

#include <windows.h>

#include <bitset>
#include <thread>

namespace tovik::platform {

unsigned usable_cores() {
    static const unsigned n = [] {
        DWORD_PTR process = 0, system = 0;
        if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
            return static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
        const unsigned all = std::thread::hardware_concurrency();
        return all == 0 ? 1u : all;
    }();
    return n;
}

}  // namespace tovik::platform
