// Checks made on the headers of every request and upgrade, before its
// body is read and before any handler runs:
//  - exactly one Host, naming an IP literal, localhost or the configured
//    host (blocks DNS rebinding); two of them are a bad request;
//  - a present Origin on a POST (any method but GET/HEAD) or an upgrade
//    must be this server's own origin, "http://" + Host;
//  - every peer, on loopback too, must show the per-process token, as
//    `?token=` (the page's address, its requests and `/ws`) or in the
//    X-Tovik-Token header (our own peers). A cookie opens nothing: browsers
//    send cookies to every port of a host. The one exception is the
//    program's own embedded files (GET/HEAD of `/static/...` and
//    `/favicon.ico`), which hold nothing of the user's and which a page's
//    stylesheets and scripts load by plain address.
// A refused request gets 403 (400 for two Hosts), and the connection is
// closed; the 403 for the token is a short page that says how to open the
// page again (refusal_page), naming no secret.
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
    std::uint16_t port = 0;       // the port served (for the cookie older versions set)
};

// The policy for a server bound to `host` and `port`, with this process's token.
AccessPolicy access_policy_for(std::string_view host, std::uint16_t port);

struct AccessDecision {
    // forbidden: a foreign Host or Origin; no_token: the token is missing or wrong.
    enum Verdict { allow, forbidden, no_token, bad_request } verdict = forbidden;
    bool allowed() const { return verdict == allow; }
    bool open_file = false;          // an embedded file, let in without the token
    bool drop_stale_cookie = false;  // the browser still sends the cookie older versions set
};

// `req` needs only its headers.
AccessDecision check_access(const Request& req, bool is_upgrade, const AccessPolicy& policy);

// The Set-Cookie value that makes a browser drop the cookie older versions
// kept on this port (it went to every port of the host).
std::string stale_cookie_removal(const AccessPolicy& policy);

bool host_header_allowed(std::string_view host_header, std::string_view configured_host);
bool origin_allowed(std::string_view origin, std::string_view host_header);
// A host without the brackets of an IPv6 literal ("[::1]" -> "::1").
std::string_view strip_brackets(std::string_view host);
// True for 127.0.0.0/8, ::1 (also in brackets, also IPv4-mapped) and "localhost".
bool is_loopback_host(std::string_view host);

// "http://HOST:PORT" with an IPv6 host in brackets.
std::string http_url(std::string_view host, std::uint16_t port);

}  // namespace tovik::web
