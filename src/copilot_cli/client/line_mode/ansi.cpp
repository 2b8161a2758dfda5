/*
 * Turns text and style values into bytes for the terminal and measures the columns text takes.
 * Styled output is a cached SGR sequence, the cleaned text and a reset; a plain style adds neither
 * sequence. The sequences are added outside the cleaning, which would drop their ESC byte.
 * Cleaning and measuring share one UTF-8 decoder, so both count an ill-formed byte as one
 * replacement character.
 */
#include "copilot_cli/client/line_mode/ansi.h"

#include <cstring>

#include "termkit/width.h"

namespace tovik::copilot_cli::line_mode {

namespace {

std::string make_sgr(Style s) {
    if (s.plain()) return {};
    std::string out = "\x1b[";
    auto add = [&](int code) {
        // Past the two bytes of ESC and "[", a code needs a separator: bold red gives "1;31"
        // before the "m".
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

}  // namespace

const std::string& sgr(Style s) {
    // Every style, made once: 16 sets of attributes by 128 colour codes.
    static std::string table[16 * 128];
    static bool made[16 * 128] = {};
    // Bold, underlined red is (1 + 4) * 128 + 31 = 671.
    size_t key = (size_t{s.bold} | size_t{s.italic} << 1 | size_t{s.underline} << 2 | size_t{s.strike} << 3) * 128 +
                 (static_cast<size_t>(s.color) & 127);
    if (!made[key]) {
        table[key] = make_sgr(s);
        made[key] = true;
    }
    return table[key];
}

int char_columns(char32_t c) {
    if (c < 0x7F) return c < 0x20 ? 0 : 1;
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3000 && c <= 0x303E) || (c >= 0xFF01 && c <= 0xFF60)) return 2;
    return termkit::char_width(c);
}

void append_clean(std::string& out, std::string_view sv) {
    const auto* p = reinterpret_cast<const unsigned char*>(sv.data());
    const size_t n = sv.size();
    size_t i = 0;
    while (i < n) {
        // Runs of printable text go over whole.
        size_t j = i;
        // Eight plain ASCII bytes at a time: none below 0x20, none 0x7F or
        // above.
        while (j + 8 <= n) {
            uint64_t x;
            std::memcpy(&x, p + j, 8);
            // A high bit marks a byte to stop at: x shows 0x80 and above, the subtraction borrows
            // below 0x20, the addition lifts 0x7F to 0x80. Borrows and carries start only at a
            // byte that already stops the run.
            if ((x | (x - 0x2020202020202020ULL) | (x + 0x0101010101010101ULL)) & 0x8080808080808080ULL) break;
            j += 8;
        }
        for (;;) {
            if (j >= n) break;
            unsigned char b = p[j];
            if (b >= 0x20 && b < 0x7F) {
                ++j;
                continue;
            }
            if (b < 0x80) break;
            char32_t c;
            size_t len = utf8_sequence(p + j, n - j, c);
            // The lead byte is at least 0x80 here, so c <= 0x9F means a C1 control.
            if (len == 0 || c <= 0x9F || termkit::is_bidi_control(c)) break;
            j += len;
        }
        if (j > i) {
            out.append(sv.data() + i, j - i);
            i = j;
            // Without this, p[i] below would read past the end.
            if (i >= n) break;
        }
        unsigned char b = p[i];
        if (b < 0x80) {
            if (b == '\n') out += '\n';
            else if (b == '\t') out += "    ";
            ++i;  // other controls dropped
            continue;
        }
        char32_t c;
        size_t len = utf8_sequence(p + i, n - i, c);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // One byte only, so a valid character right after a broken sequence survives.
            ++i;
        } else {
            i += len;  // a C1 control or a bidirectional formatting character, dropped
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
    out += kReset;
}

std::string styled(std::string_view text, Style s) {
    std::string out;
    append_styled(out, text, s);
    return out;
}

// Measure cleaned text: a tab counts 0 here but is printed as four spaces.
size_t display_width(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t w = 0;
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        size_t len = utf8_sequence(p + i, text.size() - i, c);
        if (len == 0) {
            w += 1;  // shown as U+FFFD
            ++i;
            continue;
        }
        w += static_cast<size_t>(char_columns(c));
        i += len;
    }
    return w;
}

}  // namespace tovik::copilot_cli::line_mode
