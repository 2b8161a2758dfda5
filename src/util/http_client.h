// A small blocking HTTP/1.1 client for loopback peers: other instances of
// this program found by app mode, and the viewer's poll.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "util/result.h"

namespace tovik {

struct HttpReply {
    int status = 0;
    std::string body;
};

// One request over a new connection, all of it within `timeout`.
Result<HttpReply> http_request(const std::string& method, const std::string& host, std::uint16_t port,
                               const std::string& target, const std::string& body, const std::string& content_type,
                               std::chrono::milliseconds timeout);

// Whether a TCP connection to host:port opens within `timeout`; it is
// closed at once.
bool tcp_probe(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace tovik
