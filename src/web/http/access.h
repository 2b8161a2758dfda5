// Checks made on the headers of every request and upgrade, before its
// body is read and before any handler runs:
//  - exactly one Host, naming an IP literal, localhost or the configured
//    host (blocks DNS rebinding); two of them are a bad request;
//  - a present Origin on a POST (any method but GET/HEAD) or an upgrade
//    must be this server's own origin, "http://" + Host;
//  - every peer, on loopback too, must show the per-process token:
//    `?token=` once (a GET is then redirected to the clean address with an
//    HttpOnly, SameSite=Strict cookie), then the cookie. The cookie holds
//    the user's browser secret, which every server of theirs takes, so an
//    open page survives a restart of its server; our own peers may send
//    the process token in it instead.
// A refused request gets 403 (400 for the Host) with an empty body, and the
// connection is closed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/http/http.h"

namespace tovik::web {

struct AccessPolicy {
    std::string configured_host;  // MCP_WEB_HOST as the server uses it
    std::string token;            // the token every request must show
    std::string cookie_name;      // the cookie that carries it (per port)
    std::string browser_secret;   // what browsers keep in the cookie; also let in
};

// The policy for a server bound to `host` and `port`, with this process's
// token and `browser_secret` (the token itself when empty).
AccessPolicy access_policy_for(std::string_view host, std::uint16_t port, std::string browser_secret = {});

struct AccessDecision {
    enum Verdict { allow, forbidden, bad_request } verdict = forbidden;
    bool allowed() const { return verdict == allow; }
    bool set_cookie = false;                // the request carried a valid ?token=
    std::optional<std::string> redirect;    // a GET with ?token=: the clean target to send it to
};

// `req` needs only its headers.
AccessDecision check_access(const Request& req, bool is_upgrade, const AccessPolicy& policy);

// The Set-Cookie value that stores the browser secret.
std::string token_cookie(const AccessPolicy& policy);

bool host_header_allowed(std::string_view host_header, std::string_view configured_host);
bool origin_allowed(std::string_view origin, std::string_view host_header);
// A host without the brackets of an IPv6 literal ("[::1]" -> "::1").
std::string_view strip_brackets(std::string_view host);
// True for 127.0.0.0/8, ::1 (also in brackets, also IPv4-mapped) and "localhost".
bool is_loopback_host(std::string_view host);

// "http://HOST:PORT" with an IPv6 host in brackets.
std::string http_url(std::string_view host, std::uint16_t port);

}  // namespace tovik::web
