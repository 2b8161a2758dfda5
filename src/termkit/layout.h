// Splitting an area into rows or columns by constraints.
#pragma once
#include <cstdint>
#include <vector>

#include "termkit/buffer.h"

namespace tovik::termkit {

struct Constraint {
    enum class Kind : uint8_t { Length, Min, Percentage };
    Kind kind;
    uint16_t value;

    static constexpr Constraint length(uint16_t n) { return {Kind::Length, n}; }
    static constexpr Constraint min(uint16_t n) { return {Kind::Min, n}; }
    static constexpr Constraint percentage(uint16_t p) { return {Kind::Percentage, p}; }
};

enum class Direction : uint8_t { Vertical, Horizontal };

// Splits `area` into consecutive chunks, one per constraint. Fixed lengths
// get their size, percentages their share of the whole (rounded at the
// chunk borders), and a minimum takes what is left, at least its value.
// When the area is too small, the longest fixed chunk gives up rows first,
// then the minimum; chunks never reach past the area.
std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints);

// The chunk in the middle of a 3-way percentage split in both directions
// (a centred popup).
Rect centered(Rect area, uint16_t percent_x, uint16_t percent_y);

}  // namespace tovik::termkit
