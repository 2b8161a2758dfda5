/*
 * Keeps the sent inputs in memory and in a text file, one per line, and lets the user walk through
 * them in the input box. While `index` is empty the box holds the user's own draft; during a walk
 * the draft is set aside and changes to entries are held in `edited`. A submission ends the walk
 * and writes the whole list again.
 */
#include "copilot_cli/client/input_history.h"

#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/private_file.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace tovik::copilot_cli {
namespace {

// Failures are ignored: the entries stay usable in memory for this run.
void save(const InputHistory& h) {
    if (!h.file) return;
    (void)platform::ensure_private_dir(h.file->parent_path());
    (void)platform::write_private_file(*h.file, encode_history(h.entries));
}

}  // namespace

std::optional<fs::path> cli_history_path() {
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    return *home / ".tovik" / "cli_history.txt";
}

std::vector<std::string> parse_history_lines(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        // Accepts CRLF line ends; a carriage return on a last line without a newline is kept as
        // text.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
            std::string entry;
            entry.reserve(line.size());
            for (size_t i = 0; i < line.size(); ++i) {
                // Undoes the escaping, so the four characters `a\nb` in the file become a and b on
                // two lines. A lone backslash at the end stays.
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
                    entry += '\n';
                    ++i;
                } else {
                    entry += line[i];
                }
            }
            out.push_back(std::move(entry));
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string escape_history_entry(std::string_view entry) {
    std::string out;
    out.reserve(entry.size());
    for (char c : entry) {
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string encode_history(const std::vector<std::string>& entries) {
    std::string out;
    for (const auto& e : entries) {
        out += escape_history_entry(e);
        out += '\n';
    }
    return out;
}

InputHistory load_input_history(std::optional<fs::path> file) {
    InputHistory h;
    // Set before reading, so that a history without a file yet still gets one at the first
    // submission.
    h.file = std::move(file);
    if (!h.file) return h;
    std::ifstream in(*h.file, std::ios::binary);
    if (!in) return h;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return h;
    std::string text = ss.str();
    // A file that is not valid UTF-8 is ignored as a whole rather than in part.
    if (!utf8::is_valid(text)) return h;
    h.entries = parse_history_lines(text);
    return h;
}

void submit_input(InputHistory& h, std::string_view text) {
    std::string valid = utf8::sanitize(text);
    std::string trimmed(utf8::trim(valid));
    if (trimmed.empty()) return;
    // Only the newest entry is compared: a, b, a keeps all three, while a, a keeps one.
    if (!h.entries.empty() && h.entries.back() == trimmed) return;
    h.entries.push_back(std::move(trimmed));
    if (h.entries.size() > kMaxInputHistory) h.entries.erase(h.entries.begin());
    // Dropping the oldest entry shifts every position, so `index` and the keys of `edited` would
    // point at the wrong entries if they were kept.
    h.index.reset();
    h.draft.clear();
    h.edited.clear();
    save(h);
}

void set_input_text(termkit::TextArea& box, std::string_view text) {
    // A new box replaces the old one, so no state of the old text carries over.
    box = termkit::TextArea();
    box.insert_text(text);
}

namespace {

// Leaves the entry shown (keeping what the user changed in it) for `to`.
void show_entry(InputHistory& h, termkit::TextArea& box, size_t to) {
    // With no index the box holds the draft, which history_prev has already put aside. An entry
    // changed back to its original loses its kept edit.
    if (h.index) {
        std::string now = box.text();
        if (now != h.entries[*h.index]) h.edited[*h.index] = std::move(now);
        else h.edited.erase(*h.index);
    }
    h.index = to;
    auto it = h.edited.find(to);
    set_input_text(box, it != h.edited.end() ? it->second : h.entries[to]);
}

}  // namespace

void history_prev(InputHistory& h, termkit::TextArea& box) {
    if (h.entries.empty()) return;
    // The first step back saves the draft and shows the newest entry: with three entries, index 2.
    // At index 0 further steps do nothing.
    if (!h.index) {
        h.draft = box.text();
        h.edited.clear();
        show_entry(h, box, h.entries.size() - 1);
    } else if (*h.index > 0) {
        show_entry(h, box, *h.index - 1);
    }
}

void history_next(InputHistory& h, termkit::TextArea& box) {
    if (!h.index) return;
    if (*h.index + 1 < h.entries.size()) {
        show_entry(h, box, *h.index + 1);
        return;
    }
    const std::string now = box.text();
    // An entry changed and not sent stays in the box rather than give way
    // to the draft (sent or cleared, the walk can end).
    if (now != h.entries[*h.index] && !utf8::trim(now).empty()) return;
    h.index.reset();
    // The draft must go back into the box before it is cleared.
    set_input_text(box, h.draft);
    h.draft.clear();
    h.edited.clear();
}

}  // namespace tovik::copilot_cli
