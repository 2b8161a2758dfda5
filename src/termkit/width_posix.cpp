// Characters and their widths through utf8proc.
#include "termkit/width.h"

#include <utf8proc.h>

namespace tovik::termkit {

char32_t next_char(std::string_view s, size_t& i) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // An ill-formed sequence gives a negative count; stepping one byte keeps the caller's loop
    // moving.
    if (n <= 0 || cp < 0) {
        i += 1;
        return 0xFFFD;
    }
    i += static_cast<size_t>(n);
    return static_cast<char32_t>(cp);
}

int char_width(char32_t c) {
    // The controls go first, so the test below can give one column to everything left under 127.
    if (c < 32 || (c >= 127 && c <= 159)) return 0;
    if (c < 127) return 1;
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
    return w < 0 ? 0 : w;
}

}  // namespace tovik::termkit
