/*
 * Decides whether a request may go on to the handlers. access_policy_for derives from the bound
 * host whether a token is needed; check_access then takes that policy with each request and its
 * peer address, tests Host, Origin and token in that order, and returns a refusal at the first
 * failure. The token is made once per process, so every policy that needs one carries the same
 * value.
 */
#include "web/access.h"

#include <boost/asio/ip/address.hpp>

#include <random>

namespace tovik::web {

namespace ip = boost::asio::ip;

namespace {

std::string_view strip_brackets(std::string_view h) {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
    return h;
}

// The host part of a Host header value ("name:port", "[v6]:port", "name").
std::string_view host_part(std::string_view value) {
    if (!value.empty() && value.front() == '[') {
        auto close = value.find(']');
        return close == std::string_view::npos ? value : value.substr(0, close + 1);
    }
    // Only a lone colon marks a port: "localhost:80" gives "localhost", while a bare "::1" has
    // several and is kept whole.
    auto colon = value.rfind(':');
    if (colon != std::string_view::npos && value.find(':') == colon) return value.substr(0, colon);
    return value;
}

bool is_ip_literal(std::string_view host) {
    boost::system::error_code ec;
    ip::make_address(std::string(strip_brackets(host)), ec);
    return !ec;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Collects the differences of all bytes instead of stopping at the first, so the time taken
    // does not show how much of the token matched.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool is_loopback_address(const ip::address& a) {
    if (a.is_loopback()) return true;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, a.to_v6()).is_loopback();
    }
    return false;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (iequals(host, "localhost")) return true;
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(strip_brackets(host)), ec);
    return !ec && is_loopback_address(a);
}

AccessPolicy access_policy_for(std::string_view host) {
    AccessPolicy p;
    p.configured_host = std::string(host);
    // Names are not resolved, so any name but localhost counts as beyond loopback; so does
    // 0.0.0.0.
    p.require_token = !is_loopback_host(host);
    if (p.require_token) p.token = process_access_token();
    return p;
}

bool host_header_allowed(std::string_view host_header, std::string_view configured_host) {
    std::string_view h = host_part(host_header);
    if (h.empty()) return false;
    // An IP literal can pass whatever the configured host, because DNS rebinding depends on a
    // name.
    if (iequals(h, "localhost") || is_ip_literal(h)) return true;
    return !configured_host.empty() &&
           (iequals(h, configured_host) || iequals(strip_brackets(h), strip_brackets(configured_host)));
}

bool origin_allowed(std::string_view origin, std::string_view host_header) {
    if (host_header.empty()) return false;
    // The Host value is used whole, so the port counts: with Host "localhost:8080", an origin on
    // port 9090 is refused.
    std::string own = "http://";
    own += host_header;
    return iequals(origin, own);
}

std::string token_cookie(std::string_view token) {
    std::string c(kTokenCookie);
    c += '=';
    c += token;
    c += "; Path=/; HttpOnly; SameSite=Strict";
    return c;
}

AccessDecision check_access(const Request& req, const ip::address& peer, bool is_upgrade,
                            const AccessPolicy& policy) {
    AccessDecision d;
    auto host = req.find(http::field::host);
    if (host == req.end() || !host_header_allowed(host->value(), policy.configured_host)) return d;
    const bool reads_only = req.method() == http::verb::get || req.method() == http::verb::head;
    // A WebSocket upgrade arrives as a GET, so without is_upgrade it would skip this check. A
    // request with no Origin goes on to the token step.
    if (auto origin = req.find(http::field::origin); origin != req.end() && (is_upgrade || !reads_only)) {
        if (!origin_allowed(origin->value(), host->value())) return d;
    }
    if (policy.require_token && !(policy.exempt_loopback && is_loopback_address(peer))) {
        bool ok = false;
        // A missing or wrong token in the query still leaves the cookie to be tried; only a match
        // here asks for the cookie to be set.
        if (auto q = query_param(target_query(req.target()), "token"); q && constant_time_equal(*q, policy.token)) {
            ok = true;
            d.set_cookie = true;
        } else if (auto ck = req.find(http::field::cookie); ck != req.end()) {
            auto v = cookie_value(ck->value(), kTokenCookie);
            ok = v && constant_time_equal(*v, policy.token);
        }
        if (!ok) return d;
    }
    d.allowed = true;
    return d;
}

const std::string& process_access_token() {
    static const std::string token = [] {
        std::random_device rd;
        static const char* hex = "0123456789abcdef";
        std::string t;
        for (int i = 0; i < 4; ++i) {
            std::uint32_t r = rd();
            for (int j = 0; j < 8; ++j) {
                // Lowest four bits first: a draw of 0x2F gives "f2000000".
                t += hex[r & 0xF];
                r >>= 4;
            }
        }
        return t;
    }();
    return token;
}

std::string http_url(std::string_view host, std::uint16_t port) {
    std::string url = "http://";
    // A colon means an IPv6 address, whose own colons would run into the port: "::1" becomes
    // "[::1]". A host already in brackets goes in as it is.
    if (host.find(':') != std::string_view::npos && !(host.size() && host.front() == '[')) {
        url += '[';
        url += host;
        url += ']';
    } else {
        url += host;
    }
    url += ':';
    url += std::to_string(port);
    return url;
}

}  // namespace tovik::web
