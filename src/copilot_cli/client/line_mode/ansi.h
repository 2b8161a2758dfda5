// Styled text for the line-mode client: SGR colours and attributes, and
// the cleaning that keeps printed text from steering the terminal.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tovik::copilot_cli::line_mode {

// SGR foreground codes of the colours the client uses.
enum class Color : uint8_t {
    None = 0,
    Red = 31,
    Green = 32,
    Yellow = 33,
    Magenta = 35,
    DarkCyan = 36,
    DarkGray = 90,
    Cyan = 96,
};

struct Style {
    Color color = Color::None;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;

    bool plain() const { return color == Color::None && !bold && !italic && !underline && !strike; }
    bool operator==(const Style&) const = default;
};

inline Style fg(Color c) { return Style{c}; }
inline Style bold(Color c = Color::None) { return Style{c, true}; }

// The SGR sequence that selects `s` ("" for the plain style).
const std::string& sgr(Style s);
inline constexpr std::string_view kReset = "\x1b[0m";

// Appends `text` as it may reach the screen: control characters (C0, DEL,
// C1) and the bidirectional formatting ones are dropped except the line feed, a tab becomes four spaces,
// ill-formed UTF-8 becomes U+FFFD.
void append_clean(std::string& out, std::string_view text);
std::string clean(std::string_view text);

// Appends the cleaned `text` in style `s`, the plain style restored after.
void append_styled(std::string& out, std::string_view text, Style s);
std::string styled(std::string_view text, Style s);

// Columns of a text in a terminal (East Asian wide characters count 2).
size_t display_width(std::string_view text);

// The well-formed UTF-8 sequence at p[0..n): its length and code point; 0
// when the bytes there form none.
inline size_t utf8_sequence(const unsigned char* p, size_t n, char32_t& cp) {
    unsigned char b = p[0];
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) {
        if (!cont(1)) return 0;
        cp = (char32_t(b & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (b == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (b == 0xED && p[1] >= 0xA0) return 0; // surrogate
        cp = (char32_t(b & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (b == 0xF0 && p[1] < 0x90) return 0;
        if (b == 0xF4 && p[1] >= 0x90) return 0;
        cp = (char32_t(b & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        return 4;
    }
    return 0;
}

// Columns of one character (the common East Asian ranges without a table
// look-up).
int char_columns(char32_t c);

}  // namespace tovik::copilot_cli::line_mode
