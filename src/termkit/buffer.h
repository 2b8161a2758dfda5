// A grid of styled cells that a frame is drawn into, and the writer that
// turns the change from one frame to the next into terminal output (cursor
// moves, SGR attributes, text).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::termkit {

struct Color {
    enum class Kind : uint8_t { Default, Named, Rgb };
    Kind kind = Kind::Default;
    uint8_t r = 0, g = 0, b = 0;  // Named: r is the ANSI index 0-15

    static constexpr Color named(uint8_t index) { return Color{Kind::Named, index, 0, 0}; }
    static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) { return Color{Kind::Rgb, r, g, b}; }
    bool is_default() const { return kind == Kind::Default; }
    bool operator==(const Color&) const = default;
};

namespace colors {
inline constexpr Color Red = Color::named(1);
inline constexpr Color Green = Color::named(2);
inline constexpr Color Yellow = Color::named(3);
inline constexpr Color Magenta = Color::named(5);
inline constexpr Color Cyan = Color::named(6);
inline constexpr Color Gray = Color::named(7);
inline constexpr Color DarkGray = Color::named(8);
inline constexpr Color White = Color::named(15);
}  // namespace colors

enum Attr : uint8_t {
    kBold = 1,
    kItalic = 2,
    kUnderlined = 4,
    kCrossedOut = 8,
};

struct Style {
    Color fg;
    Color bg;
    uint8_t attrs = 0;

    constexpr Style with_fg(Color c) const { Style s = *this; s.fg = c; return s; }
    constexpr Style with_bg(Color c) const { Style s = *this; s.bg = c; return s; }
    constexpr Style with(uint8_t a) const { Style s = *this; s.attrs |= a; return s; }
    // This style with `over` laid on it: its colours where it sets them,
    // attributes added.
    Style patched(const Style& over) const;
    bool operator==(const Style&) const = default;
};

constexpr Style fg(Color c) { return Style{}.with_fg(c); }

// One column of the screen. A character two columns wide sits in the left
// cell; the right one is its continuation (empty symbol, width 0).
struct Cell {
    std::string symbol = " ";
    uint8_t width = 1;
    Style style;
    bool operator==(const Cell&) const = default;
};

struct Rect {
    uint16_t x = 0, y = 0, width = 0, height = 0;
    uint32_t area() const { return uint32_t{width} * height; }
    uint16_t right() const { return static_cast<uint16_t>(x + width); }
    uint16_t bottom() const { return static_cast<uint16_t>(y + height); }
    bool operator==(const Rect&) const = default;
};

struct Position {
    uint16_t x = 0, y = 0;
    bool operator==(const Position&) const = default;
};

class Buffer {
public:
    Buffer() = default;
    Buffer(uint16_t width, uint16_t height);

    uint16_t width() const { return width_; }
    uint16_t height() const { return height_; }
    Rect area() const { return Rect{0, 0, width_, height_}; }
    const Cell& at(uint16_t x, uint16_t y) const { return cells_[size_t{y} * width_ + x]; }

    // Puts one character (with any zero-width characters that follow it)
    // of `width` columns at (x, y), mending wide characters it cuts.
    void put(uint16_t x, uint16_t y, std::string_view symbol, uint8_t width, const Style& style);

    // Appends a zero-width character to the cell at (x, y).
    void append_to(uint16_t x, uint16_t y, std::string_view zero_width);

    // Writes `text` (one line; controls must already be gone) from (x, y)
    // in at most `max_width` columns and gives the column after it. A wide
    // character that does not fit whole is left out, and so is the rest.
    uint16_t set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style, uint16_t max_width);

    // Lays `style` over every cell of `area`.
    void set_style(Rect area, const Style& style);

    // Blank cells with no style.
    void reset(Rect area);

    // The symbols of row y, for tests and comparisons.
    std::string row_text(uint16_t y) const;

private:
    Cell& cell(uint16_t x, uint16_t y) { return cells_[size_t{y} * width_ + x]; }

    uint16_t width_ = 0, height_ = 0;
    std::vector<Cell> cells_;
};

// Writes frames to a terminal as the difference to the frame before.
class ScreenWriter {
public:
    // The bytes that change the screen from the last frame to `next` and
    // leave the cursor at `cursor` (shown) or hidden. The first frame, and
    // one of another size, clears the screen and draws every cell. Nothing
    // at all when neither a cell nor the cursor changed; the cursor is
    // hidden only while cells are drawn.
    std::string frame(const Buffer& next, std::optional<Position> cursor);

    // The screen no longer shows the last frame: draw the next one whole.
    void invalidate() {
        have_prev_ = false;
        cursor_visible_ = true;
    }

private:
    Buffer prev_;
    bool have_prev_ = false;
    // What the terminal shows after the bytes written so far (not known at
    // first: taken as shown, so that the first frame hides it).
    bool cursor_visible_ = true;
    std::optional<Position> prev_cursor_;
};

// The SGR sequence that sets exactly `style` ("\x1b[0;1;36m").
std::string sgr(const Style& style);

}  // namespace tovik::termkit
