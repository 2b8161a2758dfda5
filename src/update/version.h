// Version texts as the update service gives them: 1 to 4 dot-separated
// decimal numbers, optionally preceded by "v" ("2.0.31", "v2.1").
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovik::update {

// Missing parts count as 0, so "2.1" equals "2.1.0.0".
using Version = std::array<std::uint64_t, 4>;

std::optional<Version> parse_version(std::string_view text);

// True only when both parse and `candidate` is the higher one.
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace tovik::update
