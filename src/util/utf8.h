// Small UTF-8 helpers: validation, Unicode white-space trimming and
// counting or cutting on whole characters.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tovik::utf8 {

bool is_valid(std::string_view s);

// Replaces every ill-formed sequence by U+FFFD.
std::string sanitize(std::string_view s);

// Trims characters with the Unicode White_Space property at both ends.
// The input must be valid UTF-8.
std::string_view trim(std::string_view s);

// The first word: what follows any leading White_Space characters, up to
// the next one or the end. Empty when the text holds no word. The input
// must be valid UTF-8.
std::string_view first_word(std::string_view s);

// Number of characters (Unicode scalar values) of valid UTF-8.
size_t char_count(std::string_view s);

// Byte offset of character number `n` (clamped to the end).
size_t byte_offset(std::string_view s, size_t n);

// The first `n` characters, and the last `n` characters.
std::string_view first_chars(std::string_view s, size_t n);
std::string_view last_chars(std::string_view s, size_t n);

}  // namespace tovik::utf8
