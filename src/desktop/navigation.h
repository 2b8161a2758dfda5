// Which addresses the viewer window may show itself: its own page's origin
// and the few local pages a web view makes on its own. Everything else goes
// to the system browser.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::desktop {

// The origin of a hierarchical web address: lower-case scheme and host,
// and the port with the scheme's default filled in. IPv6 hosts keep their
// brackets.
struct Origin {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
};

// Parses the origin of an http, https, ws or wss address. Nothing for other
// schemes (their origins are opaque) and for malformed authorities: an
// empty host, a port that is not a number up to 65535.
std::optional<Origin> parse_origin(std::string_view url);

// True when both addresses parse and have the same origin.
bool same_origin(std::string_view a, std::string_view b);

// True when the window may navigate from its page at `base` to `target`:
// the same origin as the base, the base itself, an "about:" or "data:"
// page, or a "blob:" address the base's origin created.
bool navigation_allowed(std::string_view base, std::string_view target);

}  // namespace tovik::desktop
