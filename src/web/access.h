// Checks made on every request and upgrade before any handler runs:
//  - Host must name an IP literal, localhost or the configured host
//    (blocks DNS rebinding);
//  - a present Origin on a POST (any method but GET/HEAD) or an upgrade
//    must be this server's own origin, "http://" + Host;
//  - when the server listens beyond loopback, a peer that is not on
//    loopback must show the per-process token: `?token=` once, which sets
//    an HttpOnly, SameSite=Strict cookie, then the cookie.
// A refused request gets 403 with an empty body.
#pragma once
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "web/http.h"

namespace tovik::web {

inline constexpr std::string_view kTokenCookie = "tovik_token";

struct AccessPolicy {
    std::string configured_host;  // MCP_WEB_HOST as the server uses it
    bool require_token = false;   // listening beyond loopback
    std::string token;
    bool exempt_loopback = true;  // loopback peers need no token (tests turn it off)
};

// The policy for a server bound to `host`.
AccessPolicy access_policy_for(std::string_view host);

struct AccessDecision {
    bool allowed = false;
    bool set_cookie = false;  // the request carried a valid ?token=
};

AccessDecision check_access(const Request& req, const boost::asio::ip::address& peer, bool is_upgrade,
                            const AccessPolicy& policy);

// The Set-Cookie value that stores the token.
std::string token_cookie(std::string_view token);

bool host_header_allowed(std::string_view host_header, std::string_view configured_host);
bool origin_allowed(std::string_view origin, std::string_view host_header);
// True for 127.0.0.0/8, ::1 (also in brackets, also IPv4-mapped) and "localhost".
bool is_loopback_host(std::string_view host);

// The random token of this process (32 hex digits), made on first use.
const std::string& process_access_token();

// "http://HOST:PORT" with an IPv6 host in brackets.
std::string http_url(std::string_view host, std::uint16_t port);

}  // namespace tovik::web
