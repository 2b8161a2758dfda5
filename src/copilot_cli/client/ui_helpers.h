// Small text helpers the terminal clients share.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::copilot_cli {

// Splits a text into lines at "\n"; a "\r" right before a "\n" goes with
// it, and the empty piece after a final "\n" is no line (so "" has none).
std::vector<std::string_view> split_lines(std::string_view text);

// The first `max_lines` lines joined by "\n"; when that has more than
// `max_chars` characters, its first `max_chars` characters and "..."; else,
// when the text has more lines, the head and "...".
std::string truncate_preview(std::string_view text, size_t max_lines, size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary, with "..." after it when something was cut.
std::string cut_bytes_with_dots(std::string_view text, size_t max_bytes);

// A pasted text with its line ends as LF: a CR LF pair and a lone CR (as
// terminals paste line ends) each become one LF.
std::string paste_line_ends(std::string_view text);

// A byte count as people read it: "512 B", "3.4 KB", "13.5 MB".
std::string format_byte_size(uint64_t bytes);

// Local time `t` by a strftime pattern.
std::string format_local_time(std::time_t t, const char* pattern);

}  // namespace tovik::copilot_cli
