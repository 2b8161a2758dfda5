// A clock that goes on while the machine sleeps, unlike the steady clock
// of the C++ library.
#pragma once
#include <chrono>

namespace tovik::platform {

// Time since the machine started, sleep included.
std::chrono::nanoseconds time_since_boot();

}  // namespace tovik::platform
