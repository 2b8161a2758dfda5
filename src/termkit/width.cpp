/*
 * Decodes UTF-8, measures it in terminal columns and strips what must not be drawn. Both measuring
 * and cleaning walk the bytes through next_char, which moves at least one byte on each call, so
 * their loops end on ill-formed input too. Widths come from a search in a sorted table, and
 * WidthRun adds the state that one character alone cannot give.
 */
#include "termkit/width.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tovik::termkit {
namespace {

struct WidthRange {
    char32_t first, last;
    std::int8_t columns;
};

// Every run of code points that does not take one column, in order
// (generated from libutf8proc by the build).
constexpr WidthRange kWidths[] = {
#include "termkit/width_table.inc"
};

}  // namespace

// Needs i < s.size(): the lead byte is read before any length check.
char32_t next_char(std::string_view s, size_t& i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c0 = b(0);
    size_t len = 0;
    char32_t cp = 0, min = 0;
    if (c0 < 0x80) {
        i += 1;
        return c0;
    } else if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2, cp = c0 & 0x1F, min = 0x80;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        len = 3, cp = c0 & 0x0F, min = 0x800;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        len = 4, cp = c0 & 0x07, min = 0x10000;
    }
    // A bad lead byte or a sequence cut off by the end uses up one byte only, so the bytes after
    // it are decoded afresh.
    if (len == 0 || i + len > s.size()) {
        i += 1;
        return 0xFFFD;
    }
    for (size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) {
            i += 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // `min` refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        i += 1;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

int char_width(char32_t c) {
    if (c >= 32 && c < 127) return 1;
    const auto* end = std::end(kWidths);
    // Finds the first range starting after `c`; only the one before it can hold `c`, which needs
    // the table sorted and without overlaps.
    const auto* r = std::upper_bound(std::begin(kWidths), end, c,
                                     [](char32_t v, const WidthRange& range) { return v < range.first; });
    if (r == std::begin(kWidths)) return 1;
    --r;
    return c <= r->last ? r->columns : 1;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+4E2D becomes E4 B8 AD: the top 4 bits, then 6 and 6.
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

int WidthRun::add(char32_t c) {
    if (c == 0x200D) {
        joined_ = base_;
        return 0;
    }
    const int w = char_width(c);
    // Leaves joined_ set, so a variation selector between the joiner and the next character does
    // not untie them.
    if (w == 0) return 0;
    // A tie serves one character; the next needs a joiner of its own. Woman, joiner, girl adds 2,
    // 0, 0.
    const bool tied = joined_;
    joined_ = false;
    base_ = true;
    return tied ? 0 : w;
}

size_t text_width(std::string_view s) {
    size_t w = 0;
    WidthRun run;
    for (size_t i = 0; i < s.size();) w += static_cast<size_t>(run.add(next_char(s, i)));
    return w;
}

bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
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
        // Line feed and tab are tested before the controls, which would otherwise drop them. A
        // carriage return is dropped, so "x\r\ny" on one line gives "x y".
        if (c == '\n') {
            out += keep_lf ? '\n' : ' ';
        } else if (c == '\t') {
            out += "    ";
        } else if (c < 32 || (c >= 127 && c <= 159) || is_bidi_control(c)) {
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
