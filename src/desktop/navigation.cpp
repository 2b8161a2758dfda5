#include "desktop/navigation.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"

namespace tovik::desktop {

namespace {

bool starts_with_scheme(std::string_view url, std::string_view scheme_colon) {
    return url.size() >= scheme_colon.size() && ascii_lower(url.substr(0, scheme_colon.size())) == scheme_colon;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Origin o;
    o.scheme = ascii_lower(url.substr(0, colon));
    auto port = default_port(o.scheme);
    if (!port) return std::nullopt;
    o.port = *port;

    // Web browsers read a backslash like a slash in these schemes, so it
    // ends the authority here too.
    std::string_view rest = url.substr(colon + 1);
    if (rest.size() < 2 || (rest[0] != '/' && rest[0] != '\\') || (rest[1] != '/' && rest[1] != '\\'))
        return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));

    // User information ends at the last '@'; what follows is the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port_text = after.substr(1);
            has_port = true;
        }
    } else if (auto c = authority.find(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port_text = authority.substr(c + 1);
        has_port = true;
    }
    if (host.empty() || host == "[]") return std::nullopt;
    o.host = ascii_lower(host);

    if (has_port && !port_text.empty()) {
        unsigned long value = 0;
        for (char ch : port_text) {
            if (ch < '0' || ch > '9') return std::nullopt;
            value = value * 10 + unsigned(ch - '0');
            if (value > 65535) return std::nullopt;
        }
        o.port = static_cast<std::uint16_t>(value);
    }
    return o;
}

bool same_origin(std::string_view a, std::string_view b) {
    auto oa = parse_origin(a);
    auto ob = parse_origin(b);
    return oa && ob && *oa == *ob;
}

bool navigation_allowed(std::string_view base, std::string_view target) {
    if (target == base) return true;
    if (starts_with_scheme(target, "about:") || starts_with_scheme(target, "data:")) return true;
    // A blob address carries the origin that made it: "blob:http://host:port/uuid".
    if (starts_with_scheme(target, "blob:")) return same_origin(base, target.substr(5));
    return same_origin(base, target);
}

}  // namespace tovik::desktop
