/*
 * Divides a length into chunk sizes in several passes and then lays the chunks end to end.
 * Percentages and fixed lengths are sized first, fixed lengths shrink if the minimums would not
 * fit, and the minimums share the rest. The arithmetic is done in 32 bits and narrowed only when
 * the rectangles are built. The popup helper runs the same split twice, first for rows and then
 * for columns inside the middle row.
 */
#include "termkit/layout.h"

#include <algorithm>

namespace tovik::termkit {

std::vector<Rect> split(Rect area, Direction dir, const std::vector<Constraint>& cs) {
    const uint32_t total = dir == Direction::Vertical ? area.height : area.width;
    std::vector<uint32_t> size(cs.size(), 0);

    // Percentages: chunk borders at the rounded share of the whole.
    uint32_t pct_sum = 0;
    // Rounding the running sum keeps the chunks free of gaps. With 33, 33 and 34 percent of 10 the
    // borders fall at 3, 7 and 10, so the sizes are 3, 4 and 3; rounding each share alone would
    // give 3, 3, 3 and lose a row.
    for (size_t i = 0; i < cs.size(); ++i) {
        if (cs[i].kind != Constraint::Kind::Percentage) continue;
        uint32_t from = (total * pct_sum + 50) / 100;
        pct_sum += cs[i].value;
        uint32_t to = (total * pct_sum + 50) / 100;
        size[i] = to - from;
    }
    uint32_t used = 0;
    for (size_t i = 0; i < cs.size(); ++i) {
        if (cs[i].kind == Constraint::Kind::Length) size[i] = cs[i].value;
        if (cs[i].kind != Constraint::Kind::Min) used += size[i];
    }
    uint32_t min_need = 0;
    size_t mins = 0;
    for (const auto& c : cs)
        if (c.kind == Constraint::Kind::Min) {
            min_need += c.value;
            ++mins;
        }
    // Too small: the longest fixed lengths give up rows first.
    while (used + min_need > total) {
        size_t longest = cs.size();
        for (size_t i = 0; i < cs.size(); ++i)
            if (cs[i].kind == Constraint::Kind::Length && size[i] > 0 &&
                (longest == cs.size() || size[i] > size[longest]))
                longest = i;
        // Percentages and minimums are not reduced in this loop, so once no fixed length is above
        // zero it has to stop or it would run forever.
        if (longest == cs.size()) break;
        // One unit at a time evens out the longest chunks: lengths 5 and 3 in an area of 6 become
        // 4 and 3, then 3 and 3. On a tie the earlier chunk shrinks first.
        --size[longest];
        --used;
    }
    // The minimums share what is left; the first takes any remainder.
    uint32_t left = total > used ? total - used : 0;
    bool first = true;
    for (size_t i = 0; i < cs.size(); ++i) {
        if (cs[i].kind != Constraint::Kind::Min) continue;
        uint32_t share = mins ? left / mins : 0;
        if (first) share += mins ? left % mins : 0;
        first = false;
        size[i] = std::max<uint32_t>(share, std::min<uint32_t>(cs[i].value, left));
    }

    std::vector<Rect> out;
    out.reserve(cs.size());
    uint32_t pos = 0;
    for (size_t i = 0; i < cs.size(); ++i) {
        uint32_t start = std::min(pos, total);
        // The sizes may add up to more than the area. Two chunks of 60 percent in 10 rows are
        // sized 6 and 6, and the second is cut to 4 here; chunks after that would be empty at the
        // far edge.
        uint32_t len = std::min(size[i], total - start);
        pos = start + len;
        if (dir == Direction::Vertical)
            out.push_back(Rect{area.x, static_cast<uint16_t>(area.y + start), area.width, static_cast<uint16_t>(len)});
        else
            out.push_back(Rect{static_cast<uint16_t>(area.x + start), area.y, static_cast<uint16_t>(len), area.height});
    }
    return out;
}

// Expects percentages from 0 to 100, as the margins are what is left of 100. An odd margin goes to
// the bottom or right: 61 percent leaves 19 before and 20 after.
Rect centered(Rect area, uint16_t percent_x, uint16_t percent_y) {
    uint16_t oy = static_cast<uint16_t>((100 - percent_y) / 2);
    uint16_t ox = static_cast<uint16_t>((100 - percent_x) / 2);
    auto rows = split(area, Direction::Vertical,
                      {Constraint::percentage(oy), Constraint::percentage(percent_y),
                       Constraint::percentage(static_cast<uint16_t>(100 - oy - percent_y))});
    auto cols = split(rows[1], Direction::Horizontal,
                      {Constraint::percentage(ox), Constraint::percentage(percent_x),
                       Constraint::percentage(static_cast<uint16_t>(100 - ox - percent_x))});
    return cols[1];
}

}  // namespace tovik::termkit
