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
std::string sgr(Style s);
inline constexpr std::string_view kReset = "\x1b[0m";

// Appends `text` as it may reach the screen: control characters (C0, DEL,
// C1) are dropped except the line feed, a tab becomes four spaces,
// ill-formed UTF-8 becomes U+FFFD.
void append_clean(std::string& out, std::string_view text);
std::string clean(std::string_view text);

// Appends the cleaned `text` in style `s`, the plain style restored after.
void append_styled(std::string& out, std::string_view text, Style s);
std::string styled(std::string_view text, Style s);

// Columns of a text in a terminal (East Asian wide characters count 2).
size_t display_width(std::string_view text);

}  // namespace tovik::copilot_cli::line_mode
