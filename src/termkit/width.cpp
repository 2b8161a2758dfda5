#include "termkit/width.h"

namespace tovik::termkit {

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

size_t text_width(std::string_view s) {
    size_t w = 0;
    for (size_t i = 0; i < s.size();) w += static_cast<size_t>(char_width(next_char(s, i)));
    return w;
}

namespace {

std::string clean(std::string_view s, bool keep_lf) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b >= 0x20 && b < 0x7F) {  // the common case, byte by byte
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        char32_t c = next_char(s, i);
        if (c == '\n') {
            out += keep_lf ? '\n' : ' ';
        } else if (c == '\t') {
            out += "    ";
        } else if (c < 32 || (c >= 127 && c <= 159)) {
            // dropped
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

}  // namespace

std::string clean_for_display(std::string_view s) { return clean(s, true); }
std::string clean_line_for_display(std::string_view s) { return clean(s, false); }

}  // namespace tovik::termkit
