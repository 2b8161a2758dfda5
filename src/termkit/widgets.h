// What frames are made of: styled spans and lines, paragraphs with word
// wrap and scroll, bordered blocks with a title, and clearing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "termkit/buffer.h"

namespace tovik::termkit {

struct Span {
    std::string text;  // one line, already cleaned of control characters
    Style style;
    bool operator==(const Span&) const = default;
};

struct Line {
    std::vector<Span> spans;

    Line() = default;
    Line(std::vector<Span> s) : spans(std::move(s)) {}
    Line(std::string text, Style style = {}) { spans.push_back(Span{std::move(text), style}); }
    size_t width() const;
    std::string text() const;
    bool operator==(const Line&) const = default;
};

// Draws `line` from (x, y) in at most `max_width` columns, not wrapped.
void render_line(Buffer& buf, uint16_t x, uint16_t y, uint16_t max_width, const Line& line);

struct Paragraph {
    const std::vector<Line>* lines = nullptr;
    bool wrap = false;     // word wrap; blanks are kept, never trimmed
    uint32_t scroll = 0;   // rows (wrapped rows with wrap) skipped at the top
};

// Draws the paragraph into `area`. Only the rows up to the bottom of the
// area are laid out, so a long text costs what is visible.
void render_paragraph(Buffer& buf, Rect area, const Paragraph& p);

// The rows one line takes when word-wrapped to `width` columns (each row as
// the spans that fall in it).
std::vector<Line> wrap_line(const Line& line, uint16_t width);

struct Block {
    Style border_style;
    Line title;  // drawn on the top border after the corner
};

// Draws the borders and the title; gives the inner area.
Rect render_block(Buffer& buf, Rect area, const Block& block);

// The area inside the borders.
Rect block_inner(Rect area);

// Empties `area`.
void render_clear(Buffer& buf, Rect area);

}  // namespace tovik::termkit
