// The summary for the line-mode client on Windows, where md4c is not built:
// the Markdown source as plain text, wrapped like the paragraphs of the
// full renderer (words move whole, East Asian text breaks between
// characters) behind a 2-column margin, one blank line between blocks.
// Control characters other than the line feed never reach the output.
#include "copilot_cli/client/line_mode/markdown.h"

#include "termkit/width.h"

namespace tovik::copilot_cli::line_mode {
namespace {

constexpr size_t kMargin = 2;

void wrap_line(std::string_view line, size_t width, std::string& out) {
    const size_t room = width > kMargin + 1 ? width - kMargin : 1;
    std::string current;
    size_t current_w = 0;
    auto flush = [&] {
        while (!current.empty() && current.back() == ' ') {
            current.pop_back();
            --current_w;
        }
        out += std::string(kMargin, ' ') + current + "\n";
        current.clear();
        current_w = 0;
    };
    size_t i = 0;
    while (i < line.size()) {
        // A word: ASCII letters and the like up to a blank; a wide
        // character stands alone.
        size_t start = i;
        char32_t c = termkit::next_char(line, i);
        if (c == ' ') {
            if (current_w > 0 && current_w < room) {
                current += ' ';
                ++current_w;
            }
            continue;
        }
        size_t end = i;
        size_t w = static_cast<size_t>(termkit::char_width(c));
        if (w < 2) {
            while (end < line.size()) {
                size_t j = end;
                char32_t d = termkit::next_char(line, j);
                if (d == ' ' || termkit::char_width(d) >= 2) break;
                w += static_cast<size_t>(termkit::char_width(d));
                end = j;
            }
        }
        std::string_view word = line.substr(start, end - start);
        i = end;
        if (current_w + w > room && current_w > 0) flush();
        if (w > room) {
            // A word longer than the line is cut where the line is full.
            for (size_t k = 0; k < word.size();) {
                size_t from = k;
                size_t cw = static_cast<size_t>(termkit::char_width(termkit::next_char(word, k)));
                if (current_w + cw > room && current_w > 0) flush();
                current.append(word.substr(from, k - from));
                current_w += cw;
            }
            continue;
        }
        current.append(word);
        current_w += w;
    }
    if (current_w > 0) flush();
}

}  // namespace

std::string render_markdown(std::string_view markdown, size_t width) {
    const std::string text = termkit::clean_for_display(markdown);
    std::string out;
    bool blank_pending = false;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string_view line(text.data() + pos, nl - pos);
        pos = nl + 1;
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        if (line.empty()) {
            blank_pending = !out.empty();
            continue;
        }
        if (blank_pending) out += "\n";
        blank_pending = false;
        wrap_line(line, width, out);
    }
    return out;
}

}  // namespace tovik::copilot_cli::line_mode
