// Characters and their widths from the system's own character types
// (GetStringTypeW): Windows has no wcwidth and no utf8proc. Wide are the
// fullwidth forms, ideographs, kana and Hangul, and the emoji that show as
// pictures by default; zero-width the nonspacing marks and the invisible
// format characters.
#include "termkit/width.h"

#include <windows.h>

namespace tovik::termkit {
namespace {

struct Range {
    char32_t first, last;
};

bool in(char32_t c, const Range* ranges, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (c >= ranges[i].first && c <= ranges[i].last) return true;
    }
    return false;
}

// Emoji of the Basic Multilingual Plane that terminals draw two columns wide.
constexpr Range kWideSymbols[] = {
    {0x231A, 0x231B}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE}, {0x2614, 0x2615},
    {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1}, {0x26AA, 0x26AB}, {0x26BD, 0x26BE},
    {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5},
    {0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C},
    {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55}, {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF},
    {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
};

// Beyond it: the pictographs and emoji that show as pictures by default
// (those of text presentation stay one column), and the ideographs of
// planes 2 and 3.
constexpr Range kWideAstral[] = {
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
    {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x3FFFD},
};

constexpr Range kInvisible[] = {
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0xFEFF, 0xFEFF}, {0xE0000, 0xE0FFF},
};

}  // namespace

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
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        i += 1;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

int char_width(char32_t c) {
    if (c < 32 || (c >= 127 && c <= 159)) return 0;
    if (c < 127) return 1;
    if (in(c, kInvisible, std::size(kInvisible))) return 0;
    if (c >= 0x10000) return in(c, kWideAstral, std::size(kWideAstral)) ? 2 : 1;
    const wchar_t w = static_cast<wchar_t>(c);
    WORD type = 0;
    if (::GetStringTypeW(CT_CTYPE3, &w, 1, &type)) {
        if (type & C3_NONSPACING) return 0;
        if (type & (C3_FULLWIDTH | C3_IDEOGRAPH)) return 2;
    }
    return in(c, kWideSymbols, std::size(kWideSymbols)) ? 2 : 1;
}

}  // namespace tovik::termkit
