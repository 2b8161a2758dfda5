#include "termkit/widgets.h"

#include <algorithm>

#include "termkit/width.h"

namespace tovik::termkit {
namespace {

// One drawn character with the zero-width characters that follow it.
struct Glyph {
    std::string_view sym;
    char32_t ch;
    uint8_t width;
    bool space;
    const Style* style;
};

bool is_break_space(char32_t c) {
    return c == ' ' || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x205F || c == 0x3000;
}

// Punctuation that stays with the character before it (closing marks,
// stops and commas) or with the one after it (opening marks).
bool closing_mark(char32_t c) {
    static constexpr std::u32string_view kClosing = U"、。，．：；？！）」』】〉》〕］｝〗〙〛ー々…‥.,;:!?)]}%";
    return kClosing.find(c) != std::u32string_view::npos;
}
bool opening_mark(char32_t c) {
    static constexpr std::u32string_view kOpening = U"（「『【〈《〔［｛〖〘〚([{";
    return kOpening.find(c) != std::u32string_view::npos;
}

// Without a blank between them, a row may still end between two glyphs
// when either is wide (CJK text breaks between any two of its characters,
// and before and after a run of it), unless punctuation holds them
// together.
bool break_between(const Glyph& a, const Glyph& b) {
    if (a.width != 2 && b.width != 2) return false;
    return !closing_mark(b.ch) && !opening_mark(a.ch);
}

// The glyphs of a line, at most `limit` of them (a long line needs only
// those that reach the visible rows).
bool glyphs_of(const Line& line, std::vector<Glyph>& out, size_t limit = SIZE_MAX) {
    out.clear();
    WidthRun run;
    for (const Span& s : line.spans) {
        std::string_view t = s.text;
        for (size_t i = 0; i < t.size();) {
            if (out.size() >= limit) return true;
            size_t start = i;
            char32_t c = next_char(t, i);
            int w = run.add(c);
            if (w == 0) {
                // Joins the character before it when that one is of this span.
                if (!out.empty() && out.back().style == &s.style &&
                    out.back().sym.data() + out.back().sym.size() == t.data() + start)
                    out.back().sym = std::string_view(out.back().sym.data(), out.back().sym.size() + (i - start));
                continue;
            }
            out.push_back(Glyph{t.substr(start, i - start), c, static_cast<uint8_t>(w), is_break_space(c), &s.style});
        }
    }
    return false;
}

// Word wrap without trimming: a word (glyphs up to a blank or a break
// between wide glyphs) that does not fit on the row's rest starts a new row; blanks stay where they are and those that do not fit
// at a row's end are dropped; a word longer than a row is cut. Calls
// `emit(begin, end)` for each row, in order, until it returns false.
template <class Emit>
void wrap_glyphs(const std::vector<Glyph>& g, uint16_t width, Emit emit) {
    if (g.empty()) {
        emit(size_t{0}, size_t{0});
        return;
    }
    // Rows as ranges of glyph indices; blanks that are dropped are skipped
    // by starting the next row after them.
    size_t row_start = 0;
    uint32_t row_w = 0;
    size_t i = 0;
    const size_t n = g.size();
    bool pending_break = false;  // blanks overflowed: the next word starts a row
    while (i < n) {
        if (g[i].width > width) {  // cannot be drawn at all
            ++i;
            continue;
        }
        if (g[i].space) {
            if (!pending_break && row_w + g[i].width <= width) {
                row_w += g[i].width;
                ++i;
                continue;
            }
            // Overflowing blank: the row ends before it; later blanks drop too.
            if (!pending_break) {
                if (!emit(row_start, i)) return;
                pending_break = true;
            }
            ++i;
            row_start = i;
            row_w = 0;
            continue;
        }
        // A word: glyphs up to the next blank or break.
        size_t j = i;
        uint32_t ww = 0;
        while (j < n && !g[j].space) {
            if (j > i && break_between(g[j - 1], g[j])) break;
            if (g[j].width <= width) ww += g[j].width;
            ++j;
        }
        if (pending_break) {
            pending_break = false;
            row_start = i;
            row_w = 0;
        }
        if (row_w + ww <= width) {
            row_w += ww;
            i = j;
            continue;
        }
        if (row_w > 0) {
            if (!emit(row_start, i)) return;
            row_start = i;
            row_w = 0;
            if (ww <= width) {
                row_w = ww;
                i = j;
                continue;
            }
        }
        // Longer than a whole row: cut it.
        for (; i < j; ++i) {
            if (g[i].width > width) continue;
            if (row_w + g[i].width > width) {
                if (!emit(row_start, i)) return;
                row_start = i;
                row_w = 0;
            }
            row_w += g[i].width;
        }
    }
    if (!pending_break || row_start < n) emit(row_start, n);
}

void draw_glyphs(Buffer& buf, uint16_t x, uint16_t y, uint16_t max_width, const std::vector<Glyph>& g, size_t from,
                 size_t to) {
    uint32_t col = x;
    const uint32_t limit = std::min<uint32_t>(uint32_t{x} + max_width, buf.width());
    for (size_t k = from; k < to; ++k) {
        if (col + g[k].width > limit) break;
        // The glyph's own zero-width tail travels inside its symbol.
        buf.put(static_cast<uint16_t>(col), y, g[k].sym, g[k].width, *g[k].style);
        col += g[k].width;
    }
}

Line line_of(const std::vector<Glyph>& g, size_t from, size_t to) {
    Line out;
    for (size_t k = from; k < to; ++k) {
        if (out.spans.empty() || !(out.spans.back().style == *g[k].style)) out.spans.push_back(Span{"", *g[k].style});
        out.spans.back().text.append(g[k].sym);
    }
    return out;
}

}  // namespace

size_t Line::width() const {
    size_t w = 0;
    for (const auto& s : spans) w += text_width(s.text);
    return w;
}

std::string Line::text() const {
    std::string t;
    for (const auto& s : spans) t += s.text;
    return t;
}

void render_line(Buffer& buf, uint16_t x, uint16_t y, uint16_t max_width, const Line& line) {
    uint32_t col = x;
    const uint32_t end = uint32_t{x} + max_width;
    for (const auto& s : line.spans) {
        if (col >= end) break;
        col = buf.set_string(static_cast<uint16_t>(col), y, s.text, s.style, static_cast<uint16_t>(end - col));
    }
}

std::vector<Line> wrap_line(const Line& line, uint16_t width) {
    std::vector<Glyph> g;
    glyphs_of(line, g);
    std::vector<Line> rows;
    wrap_glyphs(g, width, [&](size_t a, size_t b) {
        rows.push_back(line_of(g, a, b));
        return true;
    });
    return rows;
}

void render_paragraph(Buffer& buf, Rect area, const Paragraph& p) {
    if (area.width == 0 || area.height == 0 || p.lines == nullptr) return;
    uint64_t row = 0;  // rows laid out so far, scrolled ones included
    const uint64_t last = uint64_t{p.scroll} + area.height;
    if (!p.wrap) {
        for (size_t i = p.scroll; i < p.lines->size() && i < last; ++i)
            render_line(buf, area.x, static_cast<uint16_t>(area.y + (i - p.scroll)), area.width, (*p.lines)[i]);
        return;
    }
    std::vector<Glyph> g;
    for (const Line& line : *p.lines) {
        if (row >= last) break;
        // Each row holds at most `width` glyphs; two rows more cover the
        // look-ahead of the word at the end.
        bool cut = glyphs_of(line, g, static_cast<size_t>(last - row + 2) * area.width);
        wrap_glyphs(g, area.width, [&](size_t a, size_t b) {
            if (row >= p.scroll && row < last)
                draw_glyphs(buf, area.x, static_cast<uint16_t>(area.y + (row - p.scroll)), area.width, g, a, b);
            ++row;
            return row < last;
        });
        if (cut) break;  // the line reaches past the bottom
    }
}

Rect block_inner(Rect a) {
    if (a.width < 2 || a.height < 2) return Rect{static_cast<uint16_t>(a.x + std::min<uint16_t>(a.width, 1)),
                                                 static_cast<uint16_t>(a.y + std::min<uint16_t>(a.height, 1)), 0, 0};
    return Rect{static_cast<uint16_t>(a.x + 1), static_cast<uint16_t>(a.y + 1), static_cast<uint16_t>(a.width - 2),
                static_cast<uint16_t>(a.height - 2)};
}

Rect render_block(Buffer& buf, Rect a, const Block& b) {
    if (a.width == 0 || a.height == 0) return block_inner(a);
    const Style& s = b.border_style;
    const uint16_t r = static_cast<uint16_t>(a.right() - 1), btm = static_cast<uint16_t>(a.bottom() - 1);
    for (uint16_t x = a.x; x <= r; ++x) {
        buf.put(x, a.y, "─", 1, s);
        buf.put(x, btm, "─", 1, s);
    }
    for (uint16_t y = a.y; y <= btm; ++y) {
        buf.put(a.x, y, "│", 1, s);
        buf.put(r, y, "│", 1, s);
    }
    buf.put(a.x, a.y, "┌", 1, s);
    buf.put(r, a.y, "┐", 1, s);
    buf.put(a.x, btm, "└", 1, s);
    buf.put(r, btm, "┘", 1, s);
    if (!b.title.spans.empty() && a.width > 2) render_line(buf, static_cast<uint16_t>(a.x + 1), a.y, static_cast<uint16_t>(a.width - 2), b.title);
    return block_inner(a);
}

void render_clear(Buffer& buf, Rect area) { buf.reset(area); }

}  // namespace tovik::termkit
