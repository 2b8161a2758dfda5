#include "copilot_cli/client/input_history.h"

#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/private_file.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace tovik::copilot_cli {
namespace {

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
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
            std::string entry;
            entry.reserve(line.size());
            for (size_t i = 0; i < line.size(); ++i) {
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
    h.file = std::move(file);
    if (!h.file) return h;
    std::ifstream in(*h.file, std::ios::binary);
    if (!in) return h;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return h;
    std::string text = ss.str();
    if (!utf8::is_valid(text)) return h;
    h.entries = parse_history_lines(text);
    return h;
}

void submit_input(InputHistory& h, std::string_view text) {
    std::string valid = utf8::sanitize(text);
    std::string trimmed(utf8::trim(valid));
    if (trimmed.empty()) return;
    if (!h.entries.empty() && h.entries.back() == trimmed) return;
    h.entries.push_back(std::move(trimmed));
    if (h.entries.size() > kMaxInputHistory) h.entries.erase(h.entries.begin());
    h.index.reset();
    h.draft.clear();
    save(h);
}

void set_input_text(termkit::TextArea& box, std::string_view text) {
    box = termkit::TextArea();
    box.insert_text(text);
}

void history_prev(InputHistory& h, termkit::TextArea& box) {
    if (h.entries.empty()) return;
    if (!h.index) {
        h.draft = box.text();
        h.index = h.entries.size() - 1;
    } else if (*h.index == 0) {
        return;
    } else {
        --*h.index;
    }
    set_input_text(box, h.entries[*h.index]);
}

void history_next(InputHistory& h, termkit::TextArea& box) {
    if (!h.index) return;
    if (*h.index + 1 < h.entries.size()) {
        ++*h.index;
        set_input_text(box, h.entries[*h.index]);
        return;
    }
    h.index.reset();
    set_input_text(box, h.draft);
    h.draft.clear();
}

}  // namespace tovik::copilot_cli
