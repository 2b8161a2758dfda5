// The editor edition's count of feedback values its tool handler received
// in this process. The tool handler adds to it; the current-session route
// reports it.
#pragma once
#include <atomic>
#include <cstdint>

namespace tovik {

extern std::atomic<std::uint32_t> interaction_counter;

}  // namespace tovik
