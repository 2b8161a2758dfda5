#include "platform/clock.h"

#include <windows.h>

namespace tovik::platform {

// The tick count goes on while the machine sleeps (the unbiased interrupt
// time would not).
std::chrono::nanoseconds time_since_boot() { return std::chrono::milliseconds(::GetTickCount64()); }

}  // namespace tovik::platform
