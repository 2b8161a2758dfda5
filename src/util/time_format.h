// Times written into JSON: UTC as RFC 3339 text, "2025-03-01T08:15:30+00:00",
// with a seconds fraction only when it is not zero, in 3, 6 or 9 digits
// (the fewest that state it exactly).
#pragma once
#include <chrono>
#include <string>

namespace tovik {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);

// The current time in that form.
std::string now_rfc3339_utc();

}  // namespace tovik
