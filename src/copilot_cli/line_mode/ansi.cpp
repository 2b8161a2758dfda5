/*
 * Builds the text that line mode prints. Cleaning decodes the input and drops control characters;
 * styling puts its own escape sequences around the cleaned text. The two stay apart in that order,
 * since cleaning a styled string would strip the styling too.
 */
#include "copilot_cli/line_mode/ansi.h"

#include "copilot_cli/tui/width.h"

namespace tovik::copilot_cli::line_mode {

std::string sgr(Style s) {
    if (s.plain()) return {};
    std::string out = "\x1b[";
    auto add = [&](int code) {
        // The two-byte opening is already there, so a longer string means a code came before; bold
        // red becomes ESC[1;31m.
        if (out.size() > 2) out += ';';
        out += std::to_string(code);
    };
    if (s.bold) add(1);
    if (s.italic) add(3);
    if (s.underline) add(4);
    if (s.strike) add(9);
    if (s.color != Color::None) add(static_cast<int>(s.color));
    out += 'm';
    return out;
}

void append_clean(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // Runs of printable ASCII go over whole.
        size_t j = i;
        while (j < s.size()) {
            unsigned char b = static_cast<unsigned char>(s[j]);
            if (b < 0x20 || b >= 0x7F) break;
            ++j;
        }
        if (j > i) {
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        // Moves i past the character it returns. The C1 range can only be tested after decoding,
        // since the same byte values occur inside ordinary multi-byte characters.
        char32_t c = tui::next_char(s, i);
        if (c == '\n') {
            out += '\n';
        } else if (c == '\t') {
            out += "    ";
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            // dropped
        } else {
            tui::append_utf8(out, c);
        }
    }
}

std::string clean(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_clean(out, text);
    return out;
}

void append_styled(std::string& out, std::string_view text, Style s) {
    if (s.plain()) {
        append_clean(out, text);
        return;
    }
    out += sgr(s);
    append_clean(out, text);
    // The reset clears every attribute, including any that the caller had switched on before this
    // text.
    out += kReset;
}

std::string styled(std::string_view text, Style s) {
    std::string out;
    append_styled(out, text, s);
    return out;
}

size_t display_width(std::string_view text) { return tui::text_width(text); }

}  // namespace tovik::copilot_cli::line_mode
