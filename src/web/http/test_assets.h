// Test helper: sample bodies of static files for the tests of the server
// and its replies, long and repetitive enough to be worth compressing.
#pragma once
#include <string>
#include <string_view>

namespace tovik::web::testing {

inline std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

inline const std::string kJs = repeat("window.Brisel = window.Brisel || {};\n", 80);
inline const std::string kPng = "\x89PNG\r\n\x1a\n" + repeat("binary-ish png payload ", 40);

}  // namespace tovik::web::testing
