/*
 * Turns dotted version text into four numbers and compares two such arrays from left to right.
 */
#include "update/version.h"

#include <limits>

namespace tovik::update {

std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    Version v{0, 0, 0, 0};
    std::size_t part = 0;
    bool digits = false;
    for (char c : text) {
        if (c == '.') {
            // A dot needs a digit before it and a free slot after it: "2..31" fails at its second
            // dot, "2.0.31.0.1" at its fourth, where part reaches 4.
            if (!digits || ++part == v.size()) return std::nullopt;
            digits = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, which could wrap: after 1844674407370955161 a 5 still fits, a
        // 6 does not.
        if (v[part] > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v[part] = v[part] * 10 + d;
        digits = true;
    }
    // Refuses "", "v" and a trailing dot.
    if (!digits) return std::nullopt;
    return v;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    auto a = parse_version(candidate);
    auto b = parse_version(current);
    return a && b && *a > *b;
}

}  // namespace tovik::update
