// A multi-line text area: lines of text, a cursor as row and character
// column, the usual editing keys, undo and redo. It draws nothing itself;
// the screen that holds it decides how its lines are laid out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "termkit/keys.h"

namespace tovik::termkit {

class TextArea {
public:
    TextArea();

    const std::vector<std::string>& lines() const { return lines_; }
    size_t cursor_row() const { return row_; }
    size_t cursor_col() const { return col_; }  // in characters
    // The lines joined by "\n".
    std::string text() const;
    // Counts the changes of the text (edits, undo, redo); a cursor move is
    // none.
    uint64_t revision() const { return revision_; }
    // Puts the cursor at a line and a character of it (both clamped).
    void set_cursor(size_t row, size_t col);

    // Inserts text at the cursor; "\n" starts a new line. One undo step.
    void insert_text(std::string_view text);
    void insert_newline();

    // The default editing of a key: characters, Backspace, Delete, Tab,
    // Enter (a new line), cursor moves by character, word, line and page,
    // Home/End, the Emacs-style control keys (Ctrl+A/E/B/F/P/N/H/D/K/W),
    // the readline Alt keys (Alt+B/F word moves, Alt+D and Alt+Backspace
    // word deletes, Alt+U/L/C upper, lower and capital case of a word,
    // Alt+< and Alt+> the ends), undo (Ctrl+Z, Ctrl+U) and redo (Ctrl+Y,
    // Ctrl+R). Gives whether the key meant anything to the text area; a key
    // that means nothing (Alt+. and the other Alt keys) changes nothing.
    bool input(const KeyEvent& key);

    // Empties the text as one undo step (Ctrl+Z brings it back).
    bool clear();

    bool undo();
    bool redo();

    void move_left();
    void move_right();
    void move_up();
    void move_down();
    void move_home();
    void move_end();
    void move_word_left();
    void move_word_right();
    void move_top();
    void move_bottom();

    bool backspace();
    bool delete_forward();
    bool delete_word_back();
    bool delete_word_forward();
    bool delete_to_line_end();
    enum class WordCase { Upper, Lower, Capital };
    // Changes the case of the word after the cursor and moves past it.
    bool change_word_case(WordCase to);

private:
    // One undo step: the lines `first` to `first + lines.size()` as they
    // were, which the edit replaced by `count` lines, and the cursor. Only
    // the lines an edit touches are kept, so a key costs in proportion to
    // what it changes.
    struct Snapshot {
        size_t first = 0;
        std::vector<std::string> lines;
        size_t count = 0;
        size_t row = 0, col = 0;
    };
    // Before an edit of `n` lines from `first`; after it, done(count) with
    // the lines that stand in their place.
    void checkpoint(size_t first, size_t n);
    void done(size_t count);
    bool step(std::vector<Snapshot>& from, std::vector<Snapshot>& to);
    size_t byte_at(size_t row, size_t col) const;
    size_t line_chars(size_t row) const;

    std::vector<std::string> lines_;
    size_t row_ = 0, col_ = 0;
    uint64_t revision_ = 0;
    std::vector<Snapshot> undo_, redo_;
};

}  // namespace tovik::termkit
