// Display widths of text in a terminal, and the cleaning of text before it
// is drawn. Widths come from one table that the build generates from the
// Unicode tables of libutf8proc, never from the locale or the system, so
// every terminal client on every system measures alike.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tovik::termkit {

// Decodes the character at s[i] and moves i past it. An ill-formed byte
// gives U+FFFD and moves one byte.
char32_t next_char(std::string_view s, size_t& i);

// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, char32_t c);

// Columns a character takes: 0 for the controls (below 32 and 127 to 159)
// and for combining and other zero-width characters, 2 for wide East Asian
// characters and wide emoji, else 1.
int char_width(char32_t c);

// The columns each character of a text adds where it stands, as terminals
// draw emoji sequences: the characters tied to the one before by U+200D
// (ZERO WIDTH JOINER, as in a family of people) add none, the sequence
// taking the columns of its first character. Feed the characters in order.
class WidthRun {
public:
    int add(char32_t c);

private:
    bool base_ = false;    // a character with columns came before
    bool joined_ = false;  // and a joiner after it
};

// The columns of `s`, the characters measured with a WidthRun.
size_t text_width(std::string_view s);

// The bidirectional formatting characters (embeddings, overrides,
// isolates and marks): shown inert, they are dropped like the controls.
bool is_bidi_control(char32_t c);

// Text as it may reach the screen: control characters (C0, DEL, C1) and
// the bidirectional formatting ones are removed, except the line feed; a tab becomes four spaces. Ill-formed
// UTF-8 becomes U+FFFD. So no drawn text can move the cursor, retitle the
// window or talk to the terminal in any other way.
std::string clean_for_display(std::string_view s);

// The same for one line: a line feed becomes a space.
std::string clean_line_for_display(std::string_view s);

}  // namespace tovik::termkit
