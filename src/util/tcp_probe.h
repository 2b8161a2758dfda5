// Whether something listens on a TCP address: app mode's scan for running
// instances and its readiness probe of its own server.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace tovik {

// Whether a TCP connection to host:port (an IP literal) opens within
// `timeout`; it is closed at once.
bool tcp_probe(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace tovik
