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
    if (!value.empty() && value.front() == '[') {
        auto close = value.find(']');
        return close == std::string_view::npos ? value : value.substr(0, close + 1);
    }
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
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The target without its token parameter, for the redirect.
std::string clean_target(std::string_view target) {
    std::string_view path = target_path(target);
    std::string_view query = target_query(target);
    std::string kept;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty() || pair == "token" || pair.rfind("token=", 0) == 0) continue;
        if (!kept.empty()) kept += '&';
        kept += pair;
    }
    std::string out(path.empty() ? std::string_view("/") : path);
    if (!kept.empty()) out += "?" + kept;
    return out;
}

bool is_loopback_address(const ip::address& a) {
    if (a.is_loopback()) return true;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, a.to_v6()).is_loopback();
    }
    return false;
}

}  // namespace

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

AccessPolicy access_policy_for(std::string_view host, std::uint16_t port, std::string browser_secret) {
    AccessPolicy p;
    p.configured_host = std::string(host);
    p.token = process_token();
    p.cookie_name = token_cookie_name(port);
    p.browser_secret = browser_secret.empty() ? p.token : std::move(browser_secret);
    return p;
}

bool host_header_allowed(std::string_view host_header, std::string_view configured_host) {
    std::string_view h = host_part(host_header);
    if (h.empty()) return false;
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

std::string token_cookie(const AccessPolicy& policy) {
    const std::string& value = policy.browser_secret.empty() ? policy.token : policy.browser_secret;
    return policy.cookie_name + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
}

AccessDecision check_access(const Request& req, bool is_upgrade, const AccessPolicy& policy) {
    AccessDecision d;
    if (req.count(http::field::host) > 1) {
        d.verdict = AccessDecision::bad_request;
        return d;
    }
    auto host = req.find(http::field::host);
    if (host == req.end() || !host_header_allowed(host->value(), policy.configured_host)) return d;
    const bool reads_only = req.method() == http::verb::get || req.method() == http::verb::head;
    if (auto origin = req.find(http::field::origin); origin != req.end() && (is_upgrade || !reads_only)) {
        if (!origin_allowed(origin->value(), host->value())) return d;
    }
    if (policy.token.empty()) return d;  // never serve without one
    const std::string_view target = req.target();
    bool query_ok = false;
    if (auto q = query_param(target_query(target), "token"); q && constant_time_equal(*q, policy.token)) query_ok = true;
    bool cookie_ok = false;
    for (const auto& f : boost::make_iterator_range(req.equal_range(http::field::cookie))) {
        auto v = cookie_value(f.value(), policy.cookie_name);
        if (v && (constant_time_equal(*v, policy.token) ||
                  (!policy.browser_secret.empty() && constant_time_equal(*v, policy.browser_secret))))
            cookie_ok = true;
    }
    if (!query_ok && !cookie_ok) return d;
    d.verdict = AccessDecision::allow;
    if (query_ok) {
        d.set_cookie = true;
        if (reads_only && !is_upgrade) d.redirect = clean_target(target);
    }
    return d;
}

std::string http_url(std::string_view host, std::uint16_t port) {
    std::string url = "http://";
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
