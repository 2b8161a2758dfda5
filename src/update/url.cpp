/*
 * Splits an http or https address into the parts a request needs, turns a redirect's Location into
 * a full address, and tells whether a host is this machine. Parsing goes from left to right and
 * gives nothing at the first rule broken. The redirect and loopback functions build on the parsed
 * parts, and no state is kept.
 */
#include "update/url.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

#include "base/ascii.h"

namespace tovik::update {
namespace {

// Printable ASCII without the space: a space or line break would split the request line, and other
// bytes must arrive percent-encoded.
bool valid_target_char(unsigned char c) { return c > 0x20 && c < 0x7f; }

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
    const size_t colon = text.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    Url u;
    u.scheme = ascii_lower(text.substr(0, colon));
    if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
    const std::uint16_t default_port = u.scheme == "https" ? 443 : 80;
    std::string_view rest = text.substr(colon + 3);
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host = authority;
    std::string_view port_text;
    // An IPv6 address has colons of its own, so the port is looked for only after the closing
    // bracket.
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port_text = after.substr(1);
        }
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return std::nullopt;
    } else {
        // With "a:b:80" the host becomes "a:b", whose colon the character check refuses; IPv6
        // without brackets fails the same way.
        const size_t c = authority.rfind(':');
        if (c != std::string_view::npos) {
            host = authority.substr(0, c);
            port_text = authority.substr(c + 1);
        }
        if (host.empty()) return std::nullopt;
        for (unsigned char ch : host) {
            if (!(std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_')) return std::nullopt;
        }
    }
    u.host = ascii_lower(host);
    u.port = default_port;
    // "host:" with nothing after the colon keeps the default port.
    if (!port_text.empty()) {
        unsigned v = 0;
        for (char ch : port_text) {
            if (ch < '0' || ch > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(ch - '0');
            // Checked at each digit, so `v` stays below 655360 and cannot overflow however many
            // digits follow.
            if (v > 65535) return std::nullopt;
        }
        if (v == 0) return std::nullopt;
        u.port = static_cast<std::uint16_t>(v);
    }
    // Only the bracket branch lets a colon into the host, so a colon here means IPv6.
    const std::string bracketed = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    u.host_header = u.port == default_port ? bracketed : bracketed + ":" + std::to_string(u.port);

    // The fragment goes before the character check, so its content cannot reject the address.
    if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    for (unsigned char ch : tail) {
        if (!valid_target_char(ch)) return std::nullopt;
    }
    u.target = std::string(tail);
    if (u.target.empty() || u.target.front() != '/') u.target.insert(u.target.begin(), '/');
    return u;
}

std::optional<std::string> resolve_location(const Url& base, std::string_view location) {
    if (location.empty()) return std::nullopt;
    if (location.find("://") != std::string_view::npos) {
        if (!parse_url(location)) return std::nullopt;
        return std::string(location);
    }
    const std::string origin = base.scheme + "://" + base.host_header;
    if (location.substr(0, 2) == "//") return base.scheme + ":" + std::string(location);
    if (location.front() == '/') return origin + std::string(location);
    // Relative to the folder of the base path (its query left out).
    std::string path = base.target.substr(0, base.target.find('?'));
    // Keeps the last slash: "/a/b" becomes "/a/". The query was cut first because it may hold
    // slashes too.
    path.resize(path.rfind('/') + 1);
    if (location.front() == '?') return origin + base.target.substr(0, base.target.find('?')) + std::string(location);
    return origin + path + std::string(location);
}

// No name is looked up: one other than "localhost" is false even if it resolves to 127.0.0.1.
bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    return a.is_loopback();
}

bool is_loopback_url(std::string_view text) {
    auto u = parse_url(text);
    return u && is_loopback_host(u->host);
}

}  // namespace tovik::update
