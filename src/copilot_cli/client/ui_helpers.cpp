/*
 * Cuts, splits and formats text for display. The preview builds on the line splitter and counts
 * characters, whereas the byte cut works on raw UTF-8 bytes. The functions keep no state, and all
 * but the splitter return strings of their own.
 */
#include "copilot_cli/client/ui_helpers.h"

#include <cstdio>

#include "util/utf8.h"

namespace tovik::copilot_cli {

// The pieces are views into the given text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            // A last line without a line feed is taken as it is, a trailing "\r" included.
            out.push_back(text.substr(start));
            break;
        }
        size_t end = nl;
        // The check against start keeps an empty line from looking at the byte before it, which
        // for a leading "\n" would lie outside the text.
        if (end > start && text[end - 1] == '\r') --end;
        out.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return out;
}

std::string truncate_preview(std::string_view text, size_t max_lines, size_t max_chars) {
    auto lines = split_lines(text);
    std::string head;
    for (size_t i = 0; i < lines.size() && i < max_lines; ++i) {
        if (i) head += '\n';
        head += lines[i];
    }
    // Repaired before counting, so the limit applies to the characters that are returned; the
    // joining line feeds count too.
    std::string valid = utf8::sanitize(head);
    if (utf8::char_count(valid) > max_chars) return std::string(utf8::first_chars(valid, max_chars)) + "...";
    if (lines.size() > max_lines) return valid + "...";
    return valid;
}

std::string cut_bytes_with_dots(std::string_view text, size_t max_bytes) {
    // Past this return max_bytes is a valid index, which the loop below needs.
    if (text.size() <= max_bytes) return std::string(text);
    size_t end = max_bytes;
    // Back off continuation bytes so the cut falls between characters.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "...";
}

std::string format_local_time(std::time_t t, const char* pattern) {
    std::tm tm{};
#ifdef _WIN32
    // The two platform calls take their arguments in opposite order.
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[64];
    // strftime returns 0 when the result doesn't fit the buffer, and the text is then empty.
    size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::string paste_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string format_byte_size(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const double kb = static_cast<double>(bytes) / 1024.0;
    char out[32];
    // MB is the largest unit, so 1 GiB reads "1024.0 MB".
    if (kb < 1024.0) std::snprintf(out, sizeof out, "%.1f KB", kb);
    else std::snprintf(out, sizeof out, "%.1f MB", kb / 1024.0);
    return out;
}

}  // namespace tovik::copilot_cli
