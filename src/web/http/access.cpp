/*
 * Decides from a request's headers whether it may go on to a handler. check_access runs its checks
 * in a fixed order: the number of Host fields, the Host value, the Origin, the embedded files,
 * then the token. The verdict starts as forbidden and becomes no_token once Host and Origin have
 * passed, so an early return carries the refusal that fits the step reached. Hosts and origins are
 * compared without regard to case, the token exactly.
 */
#include "web/http/access.h"

#include <boost/asio/ip/address.hpp>
#include <boost/range/iterator_range.hpp>

#include "base/ascii.h"
#include "web/http/token.h"

namespace tovik::web {

namespace ip = boost::asio::ip;

namespace {

// The host part of a Host header value ("name:port", "[v6]:port", "name").
std::string_view host_part(std::string_view value) {
    // Brackets are kept and the port dropped: "[::1]:8765" gives "[::1]".
    if (!value.empty() && value.front() == '[') {
        auto close = value.find(']');
        return close == std::string_view::npos ? value : value.substr(0, close + 1);
    }
    auto colon = value.rfind(':');
    // A port is cut off only at a lone colon. "localhost:8765" gives "localhost", while a bare
    // "::1" has two colons and stays whole.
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
    // Differences are gathered over the full length without leaving early, so the time taken does
    // not tell how many leading characters matched.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The program's own embedded files, which need no token.
bool is_open_file(const Request& req, bool is_upgrade) {
    // An upgrade is a GET too, so it is ruled out by name; a socket under /static/ still needs the
    // token.
    if (is_upgrade || (req.method() != http::verb::get && req.method() != http::verb::head)) return false;
    const std::string_view path = target_path(req.target());
    return path == "/favicon.ico" || path.rfind("/static/", 0) == 0;
}

bool is_loopback_address(const ip::address& a) {
    if (a.is_loopback()) return true;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, a.to_v6()).is_loopback();
    }
    return false;
}

}  // namespace

// The result is a view into the argument and lives no longer than the text behind it. A lone
// bracket is left in place.
std::string_view strip_brackets(std::string_view h) {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
    return h;
}

bool is_loopback_host(std::string_view host) {
    if (ascii_iequals(host, "localhost")) return true;
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(strip_brackets(host)), ec);
    return !ec && is_loopback_address(a);
}

AccessPolicy access_policy_for(std::string_view host, std::uint16_t port) {
    AccessPolicy p;
    p.configured_host = std::string(host);
    p.token = process_token();
    p.port = port;
    return p;
}

bool host_header_allowed(std::string_view host_header, std::string_view configured_host) {
    std::string_view h = host_part(host_header);
    if (h.empty()) return false;
    // A rebound DNS name arrives here as a name, not as an address, so literals can pass whatever
    // host is configured.
    if (ascii_iequals(h, "localhost") || is_ip_literal(h)) return true;
    return !configured_host.empty() &&
           (ascii_iequals(h, configured_host) || ascii_iequals(strip_brackets(h), strip_brackets(configured_host)));
}

bool origin_allowed(std::string_view origin, std::string_view host_header) {
    if (host_header.empty()) return false;
    std::string own = "http://";
    own += host_header;
    return ascii_iequals(origin, own);
}

// The empty value with Max-Age=0 makes the cookie expire at once. Name and path have to match the
// stored cookie, or the browser keeps it.
std::string stale_cookie_removal(const AccessPolicy& policy) {
    return legacy_cookie_name(policy.port) + "=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict";
}

AccessDecision check_access(const Request& req, bool is_upgrade, const AccessPolicy& policy) {
    AccessDecision d;
    // Counted before the lookup below, because find() returns just one of several Host fields.
    if (req.count(http::field::host) > 1) {
        d.verdict = AccessDecision::bad_request;
        return d;
    }
    auto host = req.find(http::field::host);
    if (host == req.end() || !host_header_allowed(host->value(), policy.configured_host)) return d;
    const bool reads_only = req.method() == http::verb::get || req.method() == http::verb::head;
    // A missing Origin passes. Upgrades are named apart because they are GETs, which reads_only
    // alone would let through.
    if (auto origin = req.find(http::field::origin); origin != req.end() && (is_upgrade || !reads_only)) {
        if (!origin_allowed(origin->value(), host->value())) return d;
    }
    // Done before the open-file return, so that answers for embedded files can clear the cookie as
    // well. The flag has no effect on the verdict.
    const std::string stale = legacy_cookie_name(policy.port) + "=";
    for (const auto& f : boost::make_iterator_range(req.equal_range(http::field::cookie)))
        if (f.value().find(stale) != std::string_view::npos) d.drop_stale_cookie = true;
    if (is_open_file(req, is_upgrade)) {
        d.verdict = AccessDecision::allow;
        d.open_file = true;
        return d;
    }
    d.verdict = AccessDecision::no_token;
    // constant_time_equal finds two empty strings equal, so an empty policy token must not reach
    // the comparisons below.
    if (policy.token.empty()) return d;  // never serve without one
    bool shown = false;
    if (auto q = query_param(target_query(req.target()), "token"); q && constant_time_equal(*q, policy.token))
        shown = true;
    // One matching value is enough; a wrong one beside it, in the header or the query, does not
    // undo it.
    for (const auto& f : boost::make_iterator_range(req.equal_range(kTokenHeader)))
        if (constant_time_equal(f.value(), policy.token)) shown = true;
    if (shown) d.verdict = AccessDecision::allow;
    return d;
}

std::string http_url(std::string_view host, std::uint16_t port) {
    std::string url = "http://";
    // A colon means an IPv6 literal here; one already in brackets is not wrapped twice.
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
