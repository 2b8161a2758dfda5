/*
 * Draws text into a grid of cells and turns two successive grids into the escape sequences that
 * take a terminal from one to the other. set_string measures text and hands it to put character by
 * character; put keeps a wide character paired with the width-0 cell to its right.
 * ScreenWriter::frame relies on that pairing, because it skips width-0 cells and lets the wide
 * cell before them cover the column. The writer remembers the last grid and the cursor state
 * between calls, so its output must reach the terminal complete and in order.
 */
#include "termkit/buffer.h"

#include "termkit/width.h"

namespace tovik::termkit {

Style Style::patched(const Style& over) const {
    Style s = *this;
    if (!over.fg.is_default()) s.fg = over.fg;
    if (!over.bg.is_default()) s.bg = over.bg;
    s.attrs |= over.attrs;
    return s;
}

Buffer::Buffer(uint16_t width, uint16_t height)
    : width_(width), height_(height), cells_(size_t{width} * height) {}

void Buffer::put(uint16_t x, uint16_t y, std::string_view symbol, uint8_t w, const Style& style) {
    if (x >= width_ || y >= height_) return;
    // A wide character in the last column is dropped whole, so no width-2 cell lacks its
    // continuation.
    if (w == 2 && x + 1 >= width_) return;
    // Cutting into a wide character blanks its other half.
    Cell& c = cell(x, y);
    if (c.width == 0 && x > 0) {
        Cell& left = cell(static_cast<uint16_t>(x - 1), y);
        left.symbol = " ";
        left.width = 1;
    }
    // The rightmost column being written. If it held the left half of a wide character, the half
    // beyond it is orphaned: a wide character put at 2 over one at 3-4 blanks column 4.
    uint16_t last = static_cast<uint16_t>(x + (w == 2 ? 1 : 0));
    if (cell(last, y).width == 2 && last + 1 < width_) {
        Cell& right = cell(static_cast<uint16_t>(last + 1), y);
        right.symbol = " ";
        right.width = 1;
    }
    c.symbol.assign(symbol);
    c.width = w;
    c.style = style;
    if (w == 2) {
        Cell& cont = cell(static_cast<uint16_t>(x + 1), y);
        cont.symbol.clear();
        cont.width = 0;
        cont.style = style;
    }
}

void Buffer::append_to(uint16_t x, uint16_t y, std::string_view zero_width) {
    if (x >= width_ || y >= height_) return;
    Cell& c = cell(x, y);
    // A continuation cell must keep its empty symbol; the text belongs to the wide cell on its
    // left.
    if (c.width == 0) return;
    c.symbol.append(zero_width);
}

uint16_t Buffer::set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style, uint16_t max_width) {
    if (y >= height_) return x;
    // Added in 32 bits so that a large max_width cannot wrap; x 4, max_width 10 and width 6 give
    // limit 6.
    const uint32_t limit = std::min<uint32_t>(uint32_t{x} + max_width, width_);
    uint32_t col = x;
    bool have_last = false;
    uint16_t last_x = 0;
    std::string sym;
    WidthRun run;
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        char32_t ch = next_char(text, i);
        int w = run.add(ch);
        if (w == 0) {
            // A zero-width character that comes before anything was written by this call is
            // dropped, not joined to the cell left of x.
            if (have_last) append_to(last_x, y, text.substr(start, i - start));
            continue;
        }
        if (col + static_cast<uint32_t>(w) > limit) break;
        put(static_cast<uint16_t>(col), y, text.substr(start, i - start), static_cast<uint8_t>(w), style);
        have_last = true;
        last_x = static_cast<uint16_t>(col);
        col += static_cast<uint32_t>(w);
    }
    return static_cast<uint16_t>(col);
}

// Goes through patched, so a default colour in `style` keeps the cell's colour, and attributes can
// be added but not removed.
void Buffer::set_style(Rect area, const Style& style) {
    for (uint16_t y = area.y; y < area.bottom() && y < height_; ++y)
        for (uint16_t x = area.x; x < area.right() && x < width_; ++x) cell(x, y).style = cell(x, y).style.patched(style);
}

void Buffer::reset(Rect area) {
    for (uint16_t y = area.y; y < area.bottom() && y < height_; ++y) {
        for (uint16_t x = area.x; x < area.right() && x < width_; ++x) {
            // An edge of the area may split a wide character, whose outer half is then reset too:
            // for columns 2-3, one at 3-4 also clears column 4, and one at 1-2 clears column 1.
            // Both checks read the cell's width, so they come before it is blanked.
            if (cell(x, y).width == 2 && x + 1 == area.right() && x + 1 < width_) {
                cell(static_cast<uint16_t>(x + 1), y) = Cell{};
            }
            if (cell(x, y).width == 0 && x == area.x && x > 0) cell(static_cast<uint16_t>(x - 1), y) = Cell{};
            cell(x, y) = Cell{};
        }
    }
}

std::string Buffer::row_text(uint16_t y) const {
    std::string s;
    for (uint16_t x = 0; x < width_; ++x) s += at(x, y).symbol;
    return s;
}

namespace {

void append_color(std::string& out, const Color& c, bool background) {
    switch (c.kind) {
    case Color::Kind::Default: return;
    case Color::Kind::Named: {
        // 0-7 as 30-37 (40-47), 8-15 as the bright 90-97 (100-107).
        int base = c.r < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
        out += ';';
        // Index 8 as foreground gives 90 + 0, index 15 gives 90 + 7 = 97.
        out += std::to_string(base + (c.r & 7));
        return;
    }
    case Color::Kind::Rgb:
        out += background ? ";48;2;" : ";38;2;";
        out += std::to_string(c.r);
        out += ';';
        out += std::to_string(c.g);
        out += ';';
        out += std::to_string(c.b);
        return;
    }
}

void append_move(std::string& out, uint16_t x, uint16_t y) {
    out += "\x1b[";
    // The sequence takes the row first and counts from 1: (3, 0) becomes "1;4".
    out += std::to_string(y + 1);
    out += ';';
    out += std::to_string(x + 1);
    out += 'H';
}

// A cell a terminal may measure otherwise than we do: a character with
// zero-width companions (an emoji with its variation selector) or a wide
// one.
bool uncertain(const Cell& c) {
    if (c.width == 2) return true;
    size_t i = 0;
    if (c.symbol.empty()) return false;
    next_char(c.symbol, i);
    return i < c.symbol.size();
}

}  // namespace

std::string sgr(const Style& style) {
    // The leading 0 clears earlier attributes and colours, so a default colour needs no code of
    // its own and each later part can start with ';'.
    std::string out = "\x1b[0";
    if (style.attrs & kBold) out += ";1";
    if (style.attrs & kItalic) out += ";3";
    if (style.attrs & kUnderlined) out += ";4";
    if (style.attrs & kCrossedOut) out += ";9";
    append_color(out, style.fg, false);
    append_color(out, style.bg, true);
    out += 'm';
    return out;
}

std::string ScreenWriter::frame(const Buffer& next, std::optional<Position> cursor) {
    // Tested first in `changed` below, so prev_ is not indexed with the coordinates of a grid of
    // another size.
    const bool whole = !have_prev_ || prev_.width() != next.width() || prev_.height() != next.height();
    std::string cells;
    // Matches the reset written ahead of the cells, so leading cells in the default style need no
    // SGR.
    Style current;
    for (uint16_t y = 0; y < next.height(); ++y) {
        bool cursor_known = false;  // the terminal's cursor is right after the last cell written
        uint16_t cx = 0;
        bool force = false;
        for (uint16_t x = 0; x < next.width(); ++x) {
            const Cell& c = next.at(x, y);
            bool changed = whole || force || !(c == prev_.at(x, y));
            force = false;
            if (!changed) continue;
            if (c.width == 0) continue;  // drawn by the wide character before it
            if (!cursor_known || cx != x) append_move(cells, x, y);
            if (!(c.style == current)) {
                cells += sgr(c.style);
                current = c.style;
            }
            cells += c.symbol.empty() ? std::string_view(" ") : std::string_view(c.symbol);
            cx = static_cast<uint16_t>(x + c.width);
            cursor_known = true;
            if (uncertain(c)) {
                // Place the next cell explicitly, and draw it again in case
                // the terminal's glyph spilled into it.
                cursor_known = false;
                // After a wide character the flag would be spent on its continuation cell, which
                // is skipped anyway.
                if (c.width == 1) force = true;
            }
        }
    }
    if (cursor && (cursor->x >= next.width() || cursor->y >= next.height())) cursor.reset();
    const bool draw_cells = whole || !cells.empty();

    std::string out;
    if (draw_cells) {
        if (cursor_visible_) out += "\x1b[?25l";
        cursor_visible_ = false;
        // Attributes are reset before the clear because many terminals erase with the current
        // background colour.
        if (whole) out += "\x1b[0m\x1b[2J";
        out += "\x1b[0m";
        out += cells;
        // Leaves the terminal in the default style, which the next frame assumes when it starts.
        out += "\x1b[0m";
    }
    if (cursor) {
        // Drawing moved the terminal's cursor; otherwise it is still where
        // the last frame left it.
        if (draw_cells || prev_cursor_ != cursor) append_move(out, cursor->x, cursor->y);
        if (!cursor_visible_) out += "\x1b[?25h";
        cursor_visible_ = true;
    } else if (cursor_visible_) {
        out += "\x1b[?25l";
        cursor_visible_ = false;
    }
    prev_cursor_ = cursor;
    // When nothing was drawn, prev_ still describes the screen and the copy is saved.
    if (draw_cells) prev_ = next;
    have_prev_ = true;
    return out;
}

}  // namespace tovik::termkit
