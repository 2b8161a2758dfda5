// The addresses the updater talks to: parsed, followed through redirects,
// and judged by the transport rule (plain http only on this machine).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::update {

struct Url {
    std::string scheme;       // "http" or "https", lower case
    std::string host;         // without brackets, lower case for names
    std::uint16_t port = 0;   // the default one of the scheme when none is given
    std::string target;       // path and query, starting with "/"
    std::string host_header;  // host as written (IPv6 in brackets), ":port" unless the default
};

// An absolute http or https address without user information; the
// fragment is dropped. Nothing else is accepted.
std::optional<Url> parse_url(std::string_view text);

// The address a redirect's Location names, relative to `base`.
std::optional<std::string> resolve_location(const Url& base, std::string_view location);

// 127.0.0.0/8, ::1 and "localhost" (host as parse_url gives it).
bool is_loopback_host(std::string_view host);

// The address parses and names a loopback host.
bool is_loopback_url(std::string_view text);

}  // namespace tovik::update
