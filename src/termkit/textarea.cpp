/*
 * Holds the text as a list of UTF-8 lines that is never empty, with a cursor counted in
 * characters. Edits turn character columns into byte offsets before they cut or insert, so a
 * multi-byte character is never split. An edit first saves the lines it is about to change through
 * checkpoint(), and calls done() when it leaves a different number of lines. undo() and redo() run
 * the same exchange between two stacks, in opposite directions. input() maps key events onto these
 * edits and moves.
 */
#include "termkit/textarea.h"

#include <algorithm>
#include <iterator>

#include "termkit/width.h"

namespace tovik::termkit {
namespace {

// Caps both stacks together: a new edit empties the redo stack, and undo and redo only move steps
// from one stack to the other.
constexpr size_t kUndoDepth = 100;
constexpr size_t kTabWidth = 4;

// Beyond ASCII everything but U+3000, the ideographic space, counts as part of a word, so a run of
// Chinese text is taken as one word.
bool is_word_char(char32_t c) {
    if (c == ' ' || c == '\t') return false;
    if (c < 128) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return c != 0x3000;
}

// The index in the result is the character column, so the word functions can look at cs[col_]
// directly. next_char moves i forward itself.
std::vector<char32_t> chars_of(std::string_view s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) out.push_back(next_char(s, i));
    return out;
}

}  // namespace

// Starts with one empty line, as the cursor always needs a row to stand on.
TextArea::TextArea() : lines_(1) {}

std::string TextArea::text() const {
    std::string t;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (i) t += '\n';
        t += lines_[i];
    }
    return t;
}

size_t TextArea::line_chars(size_t row) const {
    const std::string& l = lines_[row];
    size_t n = 0;
    for (size_t i = 0; i < l.size(); ++n) next_char(l, i);
    return n;
}

// Stops at the end of the line, so a column past it gives the line's size in bytes. In "第一行"
// column 2 is byte 6.
size_t TextArea::byte_at(size_t row, size_t col) const {
    const std::string& l = lines_[row];
    size_t i = 0;
    for (size_t k = 0; k < col && i < l.size(); ++k) next_char(l, i);
    return i;
}

// The row is clamped first because the column's limit depends on the line chosen.
void TextArea::set_cursor(size_t row, size_t col) {
    row_ = std::min(row, lines_.size() - 1);
    col_ = std::min(col, line_chars(row_));
}

// Must run before the lines or the cursor change, since it copies both. The count starts as n, so
// an edit that keeps the number of lines needs no done(). Redo steps are dropped because their
// line ranges fit only the text they were taken from.
void TextArea::checkpoint(size_t first, size_t n) {
    ++revision_;
    Snapshot snap;
    snap.first = first;
    snap.lines.assign(lines_.begin() + static_cast<std::ptrdiff_t>(first),
                      lines_.begin() + static_cast<std::ptrdiff_t>(first + n));
    snap.count = n;
    snap.row = row_;
    snap.col = col_;
    undo_.push_back(std::move(snap));
    if (undo_.size() > kUndoDepth) undo_.erase(undo_.begin());
    redo_.clear();
}

// Touches only the newest step, so it may come before the edit itself once the final number of
// lines is known.
void TextArea::done(size_t count) { undo_.back().count = count; }

// Puts back the step on top of `from` and records its reverse on `to`.
bool TextArea::step(std::vector<Snapshot>& from, std::vector<Snapshot>& to) {
    if (from.empty()) return false;
    ++revision_;
    Snapshot s = std::move(from.back());
    from.pop_back();
    const auto begin = lines_.begin() + static_cast<std::ptrdiff_t>(s.first);
    const auto end = begin + static_cast<std::ptrdiff_t>(s.count);
    Snapshot back;
    // The reverse step covers the same place with the roles swapped. Undoing "ab" to "ab\nc" takes
    // lines {"ab"} with count 2 and records {"ab", "c"} with count 1.
    back.first = s.first;
    // Moving leaves hollow strings in lines_, which the erase below removes.
    back.lines.assign(std::make_move_iterator(begin), std::make_move_iterator(end));
    back.count = s.lines.size();
    back.row = row_;
    back.col = col_;
    const auto at = lines_.erase(begin, end);
    lines_.insert(at, std::make_move_iterator(s.lines.begin()), std::make_move_iterator(s.lines.end()));
    row_ = s.row;
    col_ = s.col;
    to.push_back(std::move(back));
    return true;
}

bool TextArea::undo() { return step(undo_, redo_); }
bool TextArea::redo() { return step(redo_, undo_); }

void TextArea::insert_text(std::string_view text) {
    if (text.empty()) return;
    checkpoint(row_, 1);
    // One line becomes one more than the newlines in the text: "\nc" leaves 2 lines.
    done(1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    size_t at = byte_at(row_, col_);
    // What follows the cursor is set aside and joined to the last inserted line at the end.
    std::string tail = lines_[row_].substr(at);
    lines_[row_].erase(at);
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        lines_[row_].append(piece);
        if (nl == std::string_view::npos) break;
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(row_) + 1, std::string());
        ++row_;
        start = nl + 1;
    }
    // Counted before the tail is added back, so the cursor lands right after the inserted text.
    col_ = line_chars(row_);
    lines_[row_] += tail;
}

void TextArea::insert_newline() { insert_text("\n"); }

bool TextArea::backspace() {
    if (col_ == 0 && row_ == 0) return false;
    if (col_ == 0) {
        checkpoint(row_ - 1, 2);
        done(1);
        // Taken before the join, so the cursor ends up at the seam.
        size_t prev = line_chars(row_ - 1);
        lines_[row_ - 1] += lines_[row_];
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(row_));
        --row_;
        col_ = prev;
        return true;
    }
    checkpoint(row_, 1);
    size_t a = byte_at(row_, col_ - 1), b = byte_at(row_, col_);
    lines_[row_].erase(a, b - a);
    --col_;
    return true;
}

// At a line's end this joins the next line; the cursor stays put in either case. Only the end of
// the text gives false.
bool TextArea::delete_forward() {
    size_t n = line_chars(row_);
    if (col_ >= n && row_ + 1 >= lines_.size()) return false;
    if (col_ >= n) {
        checkpoint(row_, 2);
        done(1);
        lines_[row_] += lines_[row_ + 1];
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(row_) + 1);
        return true;
    }
    checkpoint(row_, 1);
    size_t a = byte_at(row_, col_), b = byte_at(row_, col_ + 1);
    lines_[row_].erase(a, b - a);
    return true;
}

// Skips non-word characters, then the word before them: in "第一行!econd" at column 4 it removes
// "第一行!". At column 0 it joins lines instead.
bool TextArea::delete_word_back() {
    if (col_ == 0) return backspace();
    auto cs = chars_of(lines_[row_]);
    size_t c = col_;
    while (c > 0 && !is_word_char(cs[c - 1])) --c;
    while (c > 0 && is_word_char(cs[c - 1])) --c;
    checkpoint(row_, 1);
    size_t a = byte_at(row_, c), b = byte_at(row_, col_);
    lines_[row_].erase(a, b - a);
    col_ = c;
    return true;
}

bool TextArea::delete_to_line_end() {
    size_t a = byte_at(row_, col_);
    // At the line's end the line break goes instead, so repeated calls keep consuming the
    // following lines.
    if (a >= lines_[row_].size()) return delete_forward();
    checkpoint(row_, 1);
    lines_[row_].erase(a);
    return true;
}

void TextArea::move_left() {
    if (col_ > 0) --col_;
    else if (row_ > 0) {
        --row_;
        col_ = line_chars(row_);
    }
}

void TextArea::move_right() {
    if (col_ < line_chars(row_)) ++col_;
    else if (row_ + 1 < lines_.size()) {
        ++row_;
        col_ = 0;
    }
}

void TextArea::move_up() {
    if (row_ == 0) return;
    --row_;
    // The wider column is not remembered: from column 6 over a line of 3 characters the cursor
    // stays at 3 when it moves back down.
    col_ = std::min(col_, line_chars(row_));
}

void TextArea::move_down() {
    if (row_ + 1 >= lines_.size()) return;
    ++row_;
    col_ = std::min(col_, line_chars(row_));
}

void TextArea::move_home() { col_ = 0; }
void TextArea::move_end() { col_ = line_chars(row_); }
void TextArea::move_top() { row_ = 0, col_ = 0; }
void TextArea::move_bottom() {
    row_ = lines_.size() - 1;
    col_ = line_chars(row_);
}

void TextArea::move_word_left() {
    if (col_ == 0) {
        move_left();
        return;
    }
    auto cs = chars_of(lines_[row_]);
    size_t c = col_;
    while (c > 0 && !is_word_char(cs[c - 1])) --c;
    while (c > 0 && is_word_char(cs[c - 1])) --c;
    col_ = c;
}

// Skips the word and then the gap, so it stops at the start of the next word: in "one two three"
// from column 3 to 4.
void TextArea::move_word_right() {
    auto cs = chars_of(lines_[row_]);
    if (col_ >= cs.size()) {
        move_right();
        return;
    }
    size_t c = col_;
    while (c < cs.size() && is_word_char(cs[c])) ++c;
    while (c < cs.size() && !is_word_char(cs[c])) ++c;
    col_ = c;
}

// Skips the gap first and then the word, the reverse of move_word_right: in "one two three" at
// column 3 it removes " two".
bool TextArea::delete_word_forward() {
    auto cs = chars_of(lines_[row_]);
    if (col_ >= cs.size()) return delete_forward();
    size_t c = col_;
    while (c < cs.size() && !is_word_char(cs[c])) ++c;
    while (c < cs.size() && is_word_char(cs[c])) ++c;
    checkpoint(row_, 1);
    size_t a = byte_at(row_, col_), b = byte_at(row_, c);
    lines_[row_].erase(a, b - a);
    return true;
}

// Looks for a word on the current line only. From inside a word it changes just the part after the
// cursor.
bool TextArea::change_word_case(WordCase to) {
    auto cs = chars_of(lines_[row_]);
    size_t c = col_;
    while (c < cs.size() && !is_word_char(cs[c])) ++c;
    if (c >= cs.size()) return false;
    checkpoint(row_, 1);
    std::string word;
    bool first = true;
    size_t end = c;
    for (; end < cs.size() && is_word_char(cs[end]); ++end) {
        char32_t ch = cs[end];
        const bool upper = to == WordCase::Upper || (to == WordCase::Capital && first);
        // Only ASCII letters change case; other characters are copied as they are.
        if (ch < 128) {
            if (upper && ch >= 'a' && ch <= 'z') ch = ch - 'a' + 'A';
            if (!upper && ch >= 'A' && ch <= 'Z') ch = ch - 'A' + 'a';
        }
        // Cleared after any first character, so in "1st" the digit uses up the capital.
        first = false;
        append_utf8(word, ch);
    }
    size_t a = byte_at(row_, c), b = byte_at(row_, end);
    lines_[row_].replace(a, b - a, word);
    // Still a valid column, because each character was replaced by exactly one.
    col_ = end;
    return true;
}

bool TextArea::clear() {
    // Text that is already empty adds no undo step.
    if (lines_.size() == 1 && lines_[0].empty()) return false;
    checkpoint(0, lines_.size());
    done(1);
    lines_.assign(1, std::string());
    row_ = col_ = 0;
    return true;
}

// Cursor moves give true even when the cursor cannot go further, while deletes, undo and redo give
// false when there was nothing to do.
bool TextArea::input(const KeyEvent& k) {
    const bool ctrl = k.ctrl(), alt = k.alt();
    switch (k.code) {
    case KeyCode::Char:
        if (ctrl && !alt) {
            switch (k.ch) {
            case 'a': move_home(); return true;
            case 'e': move_end(); return true;
            case 'b': move_left(); return true;
            case 'f': move_right(); return true;
            case 'p': move_up(); return true;
            case 'n': move_down(); return true;
            case 'h': return backspace();
            case 'd': return delete_forward();
            case 'k': return delete_to_line_end();
            case 'w': return delete_word_back();
            case 'j':
            case 'm': insert_newline(); return true;
            case 'z':
            case 'u': return undo();
            case 'y':
            case 'r': return redo();
            default: return false;
            }
        }
        if (alt && !ctrl) {
            switch (k.ch) {
            case 'b': move_word_left(); return true;
            case 'f': move_word_right(); return true;
            case 'd': return delete_word_forward();
            case 'u': return change_word_case(WordCase::Upper);
            case 'l': return change_word_case(WordCase::Lower);
            case 'c': return change_word_case(WordCase::Capital);
            case '<': move_top(); return true;
            case '>': move_bottom(); return true;
            default: return false;
            }
        }
        // Only Ctrl and Alt together get this far, and such a key must not be typed as text.
        if (ctrl || alt) return false;
        {
            std::string s;
            append_utf8(s, k.ch);
            insert_text(s);
        }
        return true;
    case KeyCode::Enter:
        // Alt is not checked, so Alt+Enter also starts a new line.
        if (ctrl) return false;
        insert_newline();
        return true;
    case KeyCode::Tab: {
        if (ctrl || alt) return false;
        // Fills up to the next multiple of four characters: 3 spaces at column 5, a full 4 at
        // column 4.
        size_t n = kTabWidth - col_ % kTabWidth;
        insert_text(std::string(n, ' '));
        return true;
    }
    case KeyCode::Backspace:
        if (alt || ctrl) return delete_word_back();
        return backspace();
    case KeyCode::Delete:
        if (alt || ctrl) return delete_word_forward();
        return delete_forward();
    case KeyCode::Left:
        if (ctrl || alt) move_word_left();
        else move_left();
        return true;
    case KeyCode::Right:
        if (ctrl || alt) move_word_right();
        else move_right();
        return true;
    case KeyCode::Up: move_up(); return true;
    case KeyCode::Down: move_down(); return true;
    case KeyCode::Home:
        if (ctrl) move_top();
        else move_home();
        return true;
    case KeyCode::End:
        if (ctrl) move_bottom();
        else move_end();
        return true;
    default: return false;
    }
}

}  // namespace tovik::termkit
