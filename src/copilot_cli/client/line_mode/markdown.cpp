/*
 * Renders Markdown as wrapped, coloured terminal text by feeding md4c's parser events to a
 * Renderer. Quotes, lists and items go on a stack that determines the prefix of each printed line,
 * while paragraphs, headings, code and tables are leaves. Text and span events fill the open
 * leaf's buffer, and the leaf is laid out when it closes, because wrapping and column widths need
 * its whole text. begin_leaf and end_leaf must bracket each leaf: between them they clear the
 * buffers and decide where blank lines go. When no parser is found or parsing fails, the cleaned
 * input is returned unrendered.
 */
#include "copilot_cli/client/line_mode/markdown.h"

#include "copilot_cli/client/line_mode/md4c_library.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "copilot_cli/client/line_mode/ansi.h"
#include "termkit/width.h"

namespace tovik::copilot_cli::line_mode {
namespace {

// Blanks at the left edge. prefix_width counts them and emit_prefix writes them; the two must
// agree or lines overrun the width.
constexpr size_t kMargin = 2;
constexpr size_t kCodeIndent = 2;  // beyond the text's own column

// Text of one block with its style changes: marks[k] holds from its offset
// up to the next mark's. Line feeds in `text` are hard breaks.
struct Para {
    std::string text;
    // The first offset is 0, offsets strictly rise and neighbouring styles differ; emit_range
    // relies on the order for its search.
    std::vector<std::pair<size_t, Style>> marks;

    void add(std::string_view s, Style st) {
        if (s.empty()) return;
        // The mark is set before the text is appended, so its offset is where the piece begins.
        set_style(st);
        append_clean(text, s);
    }
    // Text known to be clean already.
    void add_raw(std::string_view s, Style st) {
        if (s.empty()) return;
        set_style(st);
        text.append(s);
    }
    void set_style(Style st) {
        // The same style goes on: "ab" plain, then "c" and "d" bold, leaves two marks, at 0 and 2.
        if (!marks.empty() && marks.back().second == st) return;
        // The last mark has no text yet, as when append_clean added nothing. It takes the new
        // style, and is dropped if that makes it equal to the mark before it.
        if (!marks.empty() && marks.back().first == text.size()) {
            marks.back().second = st;
            if (marks.size() >= 2 && marks[marks.size() - 2].second == st) marks.pop_back();
            return;
        }
        marks.emplace_back(text.size(), st);
    }
    void clear() {
        text.clear();
        marks.clear();
    }
};

// Appends text[a, b) with its styles.
void emit_range(std::string& out, const Para& p, size_t a, size_t b) {
    if (a >= b || p.marks.empty()) return;
    // Finds the first mark after a; the one before it holds at a. With marks at 0, 5 and 9 and a =
    // 6 the search stops at 9, so k is 1.
    auto it = std::upper_bound(p.marks.begin(), p.marks.end(), a,
                               [](size_t off, const auto& m) { return off < m.first; });
    size_t k = it == p.marks.begin() ? 0 : static_cast<size_t>(it - p.marks.begin()) - 1;
    size_t pos = a;
    while (pos < b) {
        // A run ends at the next mark or at b, whichever comes first.
        size_t next = k + 1 < p.marks.size() ? std::min(b, p.marks[k + 1].first) : b;
        if (next > pos) {
            Style st = p.marks[k].second;
            if (st.plain()) {
                out.append(p.text, pos, next - pos);
            } else {
                // Each run opens and resets its own style, so a paragraph can be cut into lines
                // anywhere without colour reaching the next line's prefix.
                out += sgr(st);
                out.append(p.text, pos, next - pos);
                out += kReset;
            }
        }
        pos = next;
        ++k;
        if (k >= p.marks.size()) {
            if (pos < b) out.append(p.text, pos, b - pos);
            break;
        }
    }
}

// One character of clean text: its byte length and columns.
inline void measure(const std::string& t, size_t j, size_t& len, int& cols) {
    unsigned char b = static_cast<unsigned char>(t[j]);
    if (b < 0x80) {
        len = 1;
        cols = 1;
        return;
    }
    char32_t c;
    len = utf8_sequence(reinterpret_cast<const unsigned char*>(t.data()) + j, t.size() - j, c);
    if (len == 0) {  // cannot happen in clean text
        len = 1;
        cols = 1;
        return;
    }
    cols = char_columns(c);
}

// Expects the whole entity, from & to the semicolon. The result can be a control character
// ("&#27;" gives ESC), so callers must clean it: attribute_text and Para::add do so at once,
// verbatim text in emit_verbatim.
std::string decode_entity(std::string_view e) {
    // "&name;", "&#123;" or "&#x1F;".
    if (e.size() >= 4 && e[1] == '#') {
        uint32_t v = 0;
        bool hex = e[2] == 'x' || e[2] == 'X';
        // Stops before the semicolon. For "&#x1F;" it reads 1 and F, giving 1 * 16 + 15 = 31.
        for (size_t i = hex ? 3 : 2; i + 1 < e.size(); ++i) {
            char c = e[i];
            uint32_t d;
            if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
            else if (hex && c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
            else if (hex && c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
            else return std::string(e);
            v = v * (hex ? 16 : 10) + d;
            // Held just past the last code point: a long run of digits cannot overflow 32 bits and
            // come back as a valid value.
            if (v > 0x10FFFF) v = 0x110000;
        }
        // Zero, surrogates and values past U+10FFFF are no characters to print; each becomes the
        // replacement character.
        if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
        std::string out;
        termkit::append_utf8(out, v);
        return out;
    }
    static const std::pair<std::string_view, std::string_view> kNamed[] = {
        {"&amp;", "&"},      {"&lt;", "<"},        {"&gt;", ">"},       {"&quot;", "\""},   {"&apos;", "'"},
        {"&nbsp;", "\u00a0"}, {"&copy;", "©"},     {"&reg;", "®"},      {"&trade;", "™"},   {"&hellip;", "…"},
        {"&mdash;", "—"},    {"&ndash;", "–"},     {"&laquo;", "«"},    {"&raquo;", "»"},   {"&middot;", "·"},
        {"&times;", "×"},    {"&divide;", "÷"},    {"&deg;", "°"},      {"&larr;", "←"},    {"&rarr;", "→"},
        {"&uarr;", "↑"},     {"&darr;", "↓"},      {"&euro;", "€"},     {"&pound;", "£"},   {"&yen;", "¥"},
        {"&sect;", "§"},     {"&para;", "¶"},      {"&bull;", "•"},     {"&ldquo;", "“"},   {"&rdquo;", "”"},
        {"&lsquo;", "‘"},    {"&rsquo;", "’"},     {"&plusmn;", "±"},   {"&hearts;", "♥"},  {"&check;", "✓"},
    };
    for (const auto& [name, value] : kNamed)
        if (e == name) return std::string(value);
    // A name outside the table is shown as it was written, such as "&alpha;".
    return std::string(e);
}

std::string attribute_text(const MD_ATTRIBUTE& a) {
    std::string out;
    if (a.text == nullptr || a.size == 0) return out;
    // md4c gives an attribute in pieces, with one more offset at the end equal to the size, so i +
    // 1 can be read for the last piece. "a?x=1&amp;y=2" has offsets 0, 5, 10, 13 and gives
    // "a?x=1&y=2".
    for (unsigned i = 0; a.substr_offsets[i] < a.size; ++i) {
        std::string_view piece(a.text + a.substr_offsets[i], a.substr_offsets[i + 1] - a.substr_offsets[i]);
        switch (a.substr_types[i]) {
        case MD_TEXT_ENTITY: append_clean(out, decode_entity(piece)); break;
        case MD_TEXT_NULLCHAR: out += "\xEF\xBF\xBD"; break;
        default: append_clean(out, piece); break;
        }
    }
    return out;
}

// Holds the state of one document between parser events. leaf_ tells which buffer is being filled:
// verbatim_ for code and HTML, the last cell of rows_ for a table, para_ for other text. The event
// methods return 0, since any other value stops md4c.
class Renderer {
public:
    // A width of 0 is raised to 1. Twice the input is a first guess that leaves room for colour
    // codes and prefixes; the string still grows as needed.
    Renderer(size_t width, size_t input_size) : width_(std::max<size_t>(width, 1)) { out_.reserve(input_size * 2); }

    // Moves the output away, so it is for one call, after parsing has ended.
    std::string take() { return std::move(out_); }

    int enter_block(MD_BLOCKTYPE type, void* detail) {
        // Loose text has no closing event of its own; a new block or the end of its container
        // closes it. In a tight list with "b" nested under "a", the inner list's start prints "a".
        if (type != MD_BLOCK_TD && type != MD_BLOCK_TH) flush_loose_text();
        switch (type) {
        case MD_BLOCK_DOC: break;
        case MD_BLOCK_QUOTE: push(Container::Quote); break;
        case MD_BLOCK_UL: {
            auto* d = static_cast<MD_BLOCK_UL_DETAIL*>(detail);
            push(Container::List).tight = d->is_tight != 0;
            break;
        }
        case MD_BLOCK_OL: {
            auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
            Container& c = push(Container::List);
            c.tight = d->is_tight != 0;
            c.ordered = true;
            // Numbering starts where the source does: a list that begins with 3 counts 3, 4, 5.
            c.next_number = d->start;
            break;
        }
        case MD_BLOCK_LI: {
            std::string marker = "• ";
            bool tight = false;
            if (!stack_.empty() && stack_.back().kind == Container::List) {
                Container& list = stack_.back();
                // Taken out of the list before push, which may move the stack's elements and leave
                // the reference dangling.
                tight = list.tight;
                if (list.ordered) marker = std::to_string(list.next_number++) + ". ";
            }
            Container& item = push(Container::Item);
            // Measured before the marker is moved from. "10. " gives 4 columns and "9. " gives 3,
            // so texts within one list can start at different columns.
            item.marker_width = display_width(marker);
            item.marker = std::move(marker);
            item.tight = tight;
            break;
        }
        case MD_BLOCK_HR:
            // A rule has no content, so it opens, prints and closes within this one event.
            begin_leaf(Leaf::Rule, Style{});
            emit_rule();
            end_leaf();
            break;
        case MD_BLOCK_H: {
            unsigned level = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
            Style st = bold(level == 1 ? Color::Yellow : Color::Cyan);
            // Level 1 is yellow and underlined, level 2 cyan and underlined, deeper levels cyan
            // without a line.
            st.underline = level <= 2;
            begin_leaf(Leaf::Text, st);
            break;
        }
        // The style passed here becomes the bottom of spans_, where emit_verbatim looks for it.
        // Code stays green inside a quote too.
        case MD_BLOCK_CODE: begin_leaf(Leaf::Code, fg(Color::Green)); break;
        case MD_BLOCK_HTML: begin_leaf(Leaf::Html, quote_style(Style{})); break;
        case MD_BLOCK_P: begin_leaf(Leaf::Text, quote_style(Style{})); break;
        case MD_BLOCK_TABLE:
            begin_leaf(Leaf::Table, Style{});
            // Rows are gathered until the table ends, since no column's width is known before its
            // last cell.
            rows_.clear();
            aligns_.clear();
            head_rows_ = 0;
            break;
        case MD_BLOCK_THEAD: in_head_ = true; break;
        case MD_BLOCK_TBODY: in_head_ = false; break;
        case MD_BLOCK_TR:
            rows_.emplace_back();
            if (in_head_) ++head_rows_;
            break;
        case MD_BLOCK_TH:
        case MD_BLOCK_TD: {
            if (rows_.empty()) rows_.emplace_back();
            // The number of cells the row already has is the index of this one.
            size_t col = rows_.back().size();
            if (aligns_.size() <= col) aligns_.resize(col + 1, MD_ALIGN_DEFAULT);
            // A column's alignment is taken from the head, or from the first row; later rows do
            // not change it.
            if (rows_.size() == 1 || in_head_) aligns_[col] = static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align;
            // The cell must exist before its text arrives: target() gives the last cell of the
            // last row.
            rows_.back().emplace_back();
            Style st = quote_style(Style{});
            if (type == MD_BLOCK_TH) st.bold = true;
            // Each cell starts a style stack of its own, so no style carries over from the cell
            // before.
            spans_.assign(1, st);
            break;
        }
        }
        return 0;
    }

    int leave_block(MD_BLOCKTYPE type, void*) {
        switch (type) {
        case MD_BLOCK_QUOTE:
        case MD_BLOCK_UL:
        case MD_BLOCK_OL:
        case MD_BLOCK_LI:
            // Printed before the pop: the text still needs its container's marker, indent or bar
            // in the prefix.
            flush_loose_text();
            if (!stack_.empty()) stack_.pop_back();
            break;
        case MD_BLOCK_H:
        case MD_BLOCK_P:
            // Printed before end_leaf, which closes the leaf and records the containers around it.
            emit_wrapped(para_);
            end_leaf();
            break;
        case MD_BLOCK_CODE:
        case MD_BLOCK_HTML:
            emit_verbatim();
            end_leaf();
            break;
        case MD_BLOCK_TABLE:
            emit_table();
            end_leaf();
            break;
        default: break;
        }
        return 0;
    }

    int enter_span(MD_SPANTYPE type, void* detail) {
        // Must come before the style is pushed: opening a loose leaf resets spans_ and links_, and
        // a tight item may begin with a span.
        ensure_text_leaf();
        // Starts from the enclosing style, so bold inside italic shows as both.
        Style st = spans_.back();
        switch (type) {
        case MD_SPAN_EM: st.italic = true; break;
        case MD_SPAN_STRONG: st.bold = true; break;
        case MD_SPAN_DEL: st.strike = true; break;
        case MD_SPAN_CODE: st.color = Color::Green; break;
        case MD_SPAN_U: st.underline = true; break;
        case MD_SPAN_A:
            st.underline = true;
            // The offset marks where the label begins, so leave_span can tell what was shown for
            // the link.
            links_.push_back({attribute_text(static_cast<MD_SPAN_A_DETAIL*>(detail)->href), target().text.size()});
            break;
        case MD_SPAN_IMG:
            st.underline = true;
            links_.push_back({attribute_text(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src), target().text.size()});
            break;
        default: break;
        }
        spans_.push_back(st);
        return 0;
    }

    int leave_span(MD_SPANTYPE type, void*) {
        // The leaf's base style stays at the bottom; text() and enter_span read back() without a
        // check.
        if (spans_.size() > 1) spans_.pop_back();
        if ((type == MD_SPAN_A || type == MD_SPAN_IMG) && !links_.empty()) {
            Link link = std::move(links_.back());
            links_.pop_back();
            Para& p = target();
            std::string_view shown = std::string_view(p.text).substr(std::min(link.start, p.text.size()));
            // The target follows only when the label does not already show it: "docs" linked to
            // a.md prints as "docs (a.md)", while a bare address is printed once. The view into
            // p.text must not be used after add_raw, which may reallocate the string.
            if (!link.href.empty() && shown != link.href && "mailto:" + std::string(shown) != link.href) {
                Style grey = fg(Color::DarkGray);
                p.add_raw(" (", grey);
                // Added raw because attribute_text has cleaned it.
                p.add_raw(link.href, grey);
                p.add_raw(")", grey);
            }
        }
        return 0;
    }

    int text(MD_TEXTTYPE type, std::string_view s) {
        // Gathered as it comes, line feeds included; emit_verbatim cleans and splits it when the
        // block ends.
        if (leaf_ == Leaf::Code || leaf_ == Leaf::Html) {
            if (type == MD_TEXT_NULLCHAR) verbatim_ += "\xEF\xBF\xBD";
            else if (type == MD_TEXT_ENTITY) verbatim_ += decode_entity(s);
            else verbatim_.append(s);
            return 0;
        }
        ensure_text_leaf();
        Para& p = target();
        Style st = spans_.back();
        switch (type) {
        // A line feed in a Para is a hard break for emit_wrapped. A table row is printed as one
        // line, so a cell gets a blank instead.
        case MD_TEXT_BR: p.add_raw(in_cell() ? " " : "\n", st); break;
        case MD_TEXT_SOFTBR: p.add_raw(" ", st); break;
        case MD_TEXT_NULLCHAR: p.add_raw("\xEF\xBF\xBD", st); break;
        case MD_TEXT_ENTITY: p.add(decode_entity(s), st); break;
        default:
            if (s.find('\n') == std::string_view::npos) {
                p.add(s, st);
            } else {
                std::string flat(s);
                // Any other line feed is only white space and must not reach the Para, where it
                // would break the line.
                std::replace(flat.begin(), flat.end(), '\n', ' ');
                p.add(flat, st);
            }
            break;
        }
        return 0;
    }

private:
    struct Container {
        enum Kind { Quote, List, Item } kind = Quote;
        // Tells containers at the same depth apart, so begin_leaf can see whether two leaves share
        // one.
        int id = 0;
        // An item holds a copy of its list's value, which begin_leaf checks between the item's
        // text and a nested list.
        bool tight = false;
        bool ordered = false;
        unsigned next_number = 1;
        std::string marker;        // Item: "• " or "N. "
        size_t marker_width = 0;
        bool marker_shown = false; // Item: its first line has been printed
    };
    // None is the state between leaves; Loose is text that arrived with no paragraph around it.
    enum class Leaf { None, Text, Code, Html, Rule, Table, Loose };
    struct Link {
        std::string href;
        size_t start;
    };

    Container& push(Container::Kind kind) {
        Container c;
        c.kind = kind;
        // Counts up for the whole document and is not reused when a container closes.
        c.id = ++next_id_;
        stack_.push_back(std::move(c));
        // Good until the next push, which may reallocate the stack.
        return stack_.back();
    }

    bool in_quote() const {
        return std::any_of(stack_.begin(), stack_.end(), [](const Container& c) { return c.kind == Container::Quote; });
    }
    Style quote_style(Style s) const {
        // Grey only where no colour was chosen, so a coloured style keeps its own.
        if (in_quote() && s.color == Color::None) s.color = Color::DarkGray;
        return s;
    }
    bool in_cell() const { return leaf_ == Leaf::Table; }

    Para& target() {
        // The reference holds until another row or cell is added.
        if (leaf_ == Leaf::Table && !rows_.empty() && !rows_.back().empty()) return rows_.back().back();
        return para_;
    }

    // Text that came with no block of its own (the items of a tight list).
    void ensure_text_leaf() {
        if (leaf_ == Leaf::None) begin_leaf(Leaf::Loose, quote_style(Style{}));
    }
    void flush_loose_text() {
        if (leaf_ != Leaf::Loose) return;
        emit_wrapped(para_);
        end_leaf();
    }

    // The columns the containers take before a line's text.
    size_t prefix_width() const {
        // Must count what emit_prefix writes. A quote holding an item "1. " takes 2 + 2 + 3 = 7
        // columns, which leaves 73 of 80 for text.
        size_t w = kMargin;
        for (const Container& c : stack_) {
            if (c.kind == Container::Quote) w += 2;
            else if (c.kind == Container::Item) w += c.marker_width;
        }
        return w;
    }
    size_t text_width() const {
        size_t p = prefix_width();
        // Nesting can use up a narrow window; one column is kept so that the unsigned difference
        // does not wrap around.
        return width_ > p ? width_ - p : 1;
    }

    // The prefix of a printed line; the first line of an item shows its
    // marker.
    void emit_prefix() {
        out_.append(kMargin, ' ');
        for (Container& c : stack_) {
            if (c.kind == Container::Quote) {
                append_styled(out_, "▎ ", fg(Color::DarkGray));
            } else if (c.kind == Container::Item) {
                // Each item on the stack prints its marker once. Where a list opens directly
                // inside an item, both markers land on the same line; later lines get blanks of
                // equal width.
                if (!c.marker_shown) {
                    out_ += c.marker;
                    c.marker_shown = true;
                } else {
                    out_.append(c.marker_width, ' ');
                }
            }
        }
    }

    // A line with no text: the bars of the quotes among the first `depth`
    // containers, nothing after the last one.
    void emit_blank(size_t depth) {
        // Finding the last quote first lets the line stop at its bar, with no blanks trailing
        // behind it.
        size_t last_quote = SIZE_MAX;
        for (size_t i = 0; i < depth && i < stack_.size(); ++i)
            if (stack_[i].kind == Container::Quote) last_quote = i;
        if (last_quote == SIZE_MAX) {
            out_ += '\n';
            return;
        }
        out_.append(kMargin, ' ');
        for (size_t i = 0; i <= last_quote; ++i) {
            const Container& c = stack_[i];
            // Items between quotes keep their width, so the bars line up with those of the lines
            // above and below.
            if (c.kind == Container::Quote) append_styled(out_, i == last_quote ? "▎" : "▎ ", fg(Color::DarkGray));
            else if (c.kind == Container::Item) out_.append(c.marker_width, ' ');
        }
        out_ += '\n';
    }

    // Resets the buffers for the new leaf, then decides on the blank line before it. The
    // containers must already be on the stack, since they are compared with those of the leaf
    // before.
    void begin_leaf(Leaf kind, Style base) {
        leaf_ = kind;
        para_.clear();
        verbatim_.clear();
        spans_.assign(1, base);
        links_.clear();
        // One blank line between blocks, except inside a tight list (between
        // its items, and between an item's text and a list nested in it).
        if (!printed_any_) return;
        // Counts the containers shared with the leaf printed last. Two items of one list have ids
        // 1, 2 and then 1, 3: one is shared, the list, and its tightness decides.
        size_t common = 0;
        while (common < stack_.size() && common < last_ids_.size() && stack_[common].id == last_ids_[common]) ++common;
        if (common > 0) {
            const Container& c = stack_[common - 1];
            if ((c.kind == Container::List || c.kind == Container::Item) && c.tight) return;
        }
        // Only shared quotes continue their bar through the blank line; one that just ended or
        // just began shows none.
        emit_blank(common);
    }

    void end_leaf() {
        leaf_ = Leaf::None;
        printed_any_ = true;
        // Taken while the leaf's containers are still open; once they are popped, begin_leaf would
        // have nothing to compare.
        last_ids_.clear();
        for (const Container& c : stack_) last_ids_.push_back(c.id);
    }

    void emit_rule() {
        emit_prefix();
        std::string rule;
        const size_t w = text_width();
        // The line character takes three bytes in UTF-8.
        rule.reserve(w * 3);
        for (size_t i = 0; i < w; ++i) rule += "─";
        append_styled(out_, rule, fg(Color::DarkGray));
        out_ += '\n';
    }

    void emit_line(const Para& p, size_t a, size_t b) {
        while (b > a && p.text[b - 1] == ' ') --b;
        emit_prefix();
        emit_range(out_, p, a, b);
        out_ += '\n';
    }

    // Greedy wrapping: a line breaks at its last space, or between two East
    // Asian wide characters; a word longer than the line is cut.
    void emit_wrapped(const Para& p) {
        const std::string& t = p.text;
        const size_t n = t.size();
        const size_t avail = text_width();
        size_t i = 0;
        while (i < n && t[i] == ' ') ++i;
        // Empty text, or blanks alone, prints no line.
        if (i >= n) return;
        while (i < n) {
            // i is the byte where the line starts, j the one looked at, w the columns used so far.
            size_t w = 0, j = i;
            // brk is where the line could end and resume where the next would start. They differ
            // only at a space, which is dropped. With 5 columns, "ab cde" overflows at e; brk is 2
            // and resume 3, giving "ab" and "cde".
            size_t brk = SIZE_MAX, resume = SIZE_MAX;
            size_t end = SIZE_MAX, next = SIZE_MAX;
            while (j < n) {
                char b = t[j];
                // Plain ASCII letters and signs: one column each.
                if (b > ' ' && b < 0x7F) {
                    // The test j > i puts at least one character on each line, even one wider than
                    // the room, so the loop moves on.
                    if (w + 1 > avail && j > i) {
                        if (brk != SIZE_MAX && brk > i) {
                            end = brk;
                            next = resume;
                        } else {
                            // No place to break: the word is cut here, "abcdefg" in 5 columns
                            // giving "abcde" and "fg".
                            end = j;
                            next = j;
                        }
                        while (next < n && t[next] == ' ') ++next;
                        break;
                    }
                    ++w;
                    ++j;
                    continue;
                }
                if (b == '\n') {
                    end = j;
                    next = j + 1;
                    break;
                }
                size_t len;
                int cols;
                measure(t, j, len, cols);
                if (b == ' ') {
                    brk = j;
                    resume = j + 1;
                } else if (cols == 2 && j > i) {
                    // A break before a wide character drops nothing, so both offsets are the same.
                    // In 5 columns 中文字 splits after 文, at 4 columns.
                    brk = j;
                    resume = j;
                }
                if (w + static_cast<size_t>(cols) > avail && j > i) {
                    if (b == ' ') {
                        // A space that does not fit ends the line and disappears instead of
                        // starting the next one.
                        end = j;
                        next = j + 1;
                    } else if (brk != SIZE_MAX && brk > i) {
                        end = brk;
                        next = resume;
                    } else {
                        end = j;
                        next = j;
                    }
                    while (next < n && t[next] == ' ') ++next;
                    break;
                }
                w += static_cast<size_t>(cols);
                j += len;
                if (cols == 2) {
                    // A break is also allowed after a wide character, so Latin text that follows
                    // one can move to the next line.
                    brk = j;
                    resume = j;
                }
            }
            // The text ran out before the room did: the rest is the last line.
            if (end == SIZE_MAX) {
                emit_line(p, i, n);
                break;
            }
            emit_line(p, i, end);
            // Past i in each case above: a cut lies at least one character on, and a line feed is
            // stepped over.
            i = next;
        }
    }

    void emit_verbatim() {
        std::string clean_text = clean(verbatim_);
        // The line feed that ends the last line is not one more empty line. A block with no text
        // still passes the loop once and prints one empty line.
        if (!clean_text.empty() && clean_text.back() == '\n') clean_text.pop_back();
        // Read from leaf_, so this has to run before end_leaf resets it.
        const bool code = leaf_ == Leaf::Code;
        Style st = spans_.front();
        size_t start = 0;
        for (;;) {
            size_t nl = clean_text.find('\n', start);
            std::string_view line =
                std::string_view(clean_text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
            if (line.empty()) {
                size_t depth = stack_.size();
                // An item's first line still shows its marker.
                bool marker_due = std::any_of(stack_.begin(), stack_.end(), [](const Container& c) {
                    return c.kind == Container::Item && !c.marker_shown;
                });
                if (marker_due) {
                    // Prints the marker and notes it as shown; the blanks after it are then taken
                    // off, as nothing follows on this line.
                    emit_prefix();
                    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
                    out_ += '\n';
                } else {
                    emit_blank(depth);
                }
            } else {
                emit_prefix();
                // Code is set in further than its surroundings, HTML is not. Neither is wrapped
                // here, so a long line is written whole.
                if (code) out_.append(kCodeIndent, ' ');
                if (st.plain()) {
                    out_.append(line);
                } else {
                    out_ += sgr(st);
                    out_.append(line);
                    out_ += kReset;
                }
                out_ += '\n';
            }
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }

    void emit_table() {
        size_t cols = 0;
        for (const auto& r : rows_) cols = std::max(cols, r.size());
        // Also keeps cols - 1 below from wrapping around.
        if (cols == 0) return;
        std::vector<size_t> widths(cols, 0);
        for (const auto& r : rows_)
            for (size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], display_width(r[c].text));
        // Two blanks go between columns. Widths 4, 6 and 3 outside any container need 2 + 4 + 13 =
        // 19 columns.
        size_t total = prefix_width() + 2 * (cols - 1);
        for (size_t w : widths) total += w;
        // Wider than the terminal, the columns would wrap into each other.
        if (total > width_) {
            emit_table_as_list(cols);
            return;
        }
        aligns_.resize(cols, MD_ALIGN_DEFAULT);
        for (size_t ri = 0; ri < rows_.size(); ++ri) {
            const auto& r = rows_[ri];
            emit_prefix();
            // Written only once text follows, so a row ends without trailing blanks. With widths 4
            // and 3, "ab" leaves 2 owed, the gap adds 2, and "c" comes after 4 blanks.
            size_t pending = 0;  // blanks owed before the next text
            for (size_t c = 0; c < cols; ++c) {
                if (c > 0) pending += 2;
                size_t w = c < r.size() ? display_width(r[c].text) : 0;
                // Cannot go below zero: the column's width is the largest of its cells.
                size_t room = widths[c] - w;
                size_t left = 0;
                if (aligns_[c] == MD_ALIGN_RIGHT) left = room;
                else if (aligns_[c] == MD_ALIGN_CENTER) left = room / 2;
                pending += left;
                if (c < r.size() && !r[c].text.empty()) {
                    out_.append(pending, ' ');
                    pending = 0;
                    emit_range(out_, r[c], 0, r[c].text.size());
                }
                pending += room - left;
            }
            out_ += '\n';
            // The line comes under the last head row; with no head rows the test is never true and
            // no line is drawn.
            if (ri + 1 == head_rows_) {
                emit_prefix();
                std::string rule;
                for (size_t c = 0; c < cols; ++c) {
                    if (c > 0) rule += "  ";
                    for (size_t k = 0; k < widths[c]; ++k) rule += "─";
                }
                append_styled(out_, rule, fg(Color::DarkGray));
                out_ += '\n';
            }
        }
    }

    // A table too wide for the terminal: each body row as a block of
    // "header: cell" lines (the terminal wraps a long one; nothing is cut),
    // a blank line between the rows.
    void emit_table_as_list(size_t cols) {
        // Only the first head row supplies the names.
        const std::vector<Para>* head = head_rows_ > 0 && !rows_.empty() ? &rows_[0] : nullptr;
        bool first = true;
        for (size_t ri = head_rows_; ri < rows_.size(); ++ri) {
            const auto& r = rows_[ri];
            if (!first) out_ += '\n';
            first = false;
            for (size_t c = 0; c < cols; ++c) {
                emit_prefix();
                if (head && c < head->size() && !(*head)[c].text.empty()) {
                    emit_range(out_, (*head)[c], 0, (*head)[c].text.size());
                } else {
                    // A column with no heading is named by its number, counted from 1.
                    Style bold;
                    bold.bold = true;
                    append_styled(out_, std::to_string(c + 1), bold);
                }
                out_ += ": ";
                // A row with fewer cells still prints the name, with nothing after the colon.
                if (c < r.size()) emit_range(out_, r[c], 0, r[c].text.size());
                out_ += '\n';
            }
        }
    }

    size_t width_;
    std::string out_;
    // Open containers, outermost first, which is also the order of their prefixes on a line.
    std::vector<Container> stack_;
    int next_id_ = 0;
    // Ids of the containers around the leaf that ended last.
    std::vector<int> last_ids_;
    // False until a leaf has ended, so the output does not begin with a blank line.
    bool printed_any_ = false;

    Leaf leaf_ = Leaf::None;
    Para para_;
    std::string verbatim_;
    // The leaf's base style, then one entry for each open span; it holds at least one.
    std::vector<Style> spans_{Style{}};
    // A stack, because an image can stand inside a link.
    std::vector<Link> links_;

    std::vector<std::vector<Para>> rows_;
    std::vector<MD_ALIGN> aligns_;
    // The head rows come first in rows_, so this is also the index of the first body row.
    size_t head_rows_ = 0;
    bool in_head_ = false;
};

}  // namespace

std::string render_markdown(std::string_view markdown, size_t width) {
    Renderer r(width, markdown.size());
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH;
    // md4c takes plain C function pointers, which a lambda without captures converts to; the
    // renderer travels as the user pointer.
    parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enter_block(t, d); };
    parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->leave_block(t, d); };
    parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enter_span(t, d); };
    parser.leave_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->leave_span(t, d); };
    parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
        // The text is not zero-terminated, so the length has to go with it.
        return static_cast<Renderer*>(u)->text(t, std::string_view(s, n));
    };
    const MdParseFunction parse = md4c_parse();
    // On failure whatever the renderer had built by then is dropped, so half-rendered text is not
    // mixed with the plain fallback.
    if (parse == nullptr || parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &r) != 0) {
        // No md4c on this machine, or out of memory inside the parser: the
        // text as it stands.
        std::string out = "  ";
        out += clean(markdown);
        // The two blanks put in first mean back() has a character to look at even for empty input.
        if (out.back() != '\n') out += '\n';
        return out;
    }
    return r.take();
}

}  // namespace tovik::copilot_cli::line_mode
