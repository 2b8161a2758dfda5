// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovik::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// The first bytes (at most `max_bytes`) that the text encodes, read from its
// leading groups; stops at the first character outside the alphabet. Used to
// look at a file's signature without decoding all of it.
std::vector<std::uint8_t> decode_prefix(std::string_view text, std::size_t max_bytes);

// The whole text decoded, with the padding required and nothing outside
// the alphabet; the fault in words otherwise.
Result<std::string> decode_strict(std::string_view text);

}  // namespace tovik::base64
