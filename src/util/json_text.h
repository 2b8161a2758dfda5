// A strict JSON text reader that reports faults with their line and column
// and keeps, for the outermost container, where each member ended. The
// record readers of the protocol use it to name a fault's position.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovik {

struct TextPos {
    size_t line = 1;
    size_t column = 0;
};

// One member of the outermost object (or element of the outermost array),
// in text order, duplicates included.
struct TopMember {
    std::string key;       // empty for array elements
    TextPos key_end;       // position of the key's closing quote
    TextPos value_end;     // position of the value's last character
    // When the value is an object or an array: its own members, the same
    // way (one level only; theirs are not kept).
    std::vector<TopMember> members;
};

struct ParsedText {
    nlohmann::json value;  // for duplicate keys the last value wins
    std::vector<TopMember> members;
    TextPos value_end;     // position of the outermost value's last character
};

// How deep JSON text may nest (arrays and objects), for every reader of
// outside input: deeper text is refused before anything recursive (copy,
// compare, dump) can run on it.
inline constexpr int kMaxJsonDepth = 128;

// Fails with e.g. "expected value at line 1 column 1".
Result<ParsedText> parse_json_text(std::string_view text);

// Reads JSON text with nlohmann's own (iterative) parser, refusing text
// that nests deeper than kMaxJsonDepth. Linear in the text's length.
struct BoundedJson {
    enum Fault { none, not_json, too_deep } fault = none;
    nlohmann::json value;  // set when fault is none
    explicit operator bool() const { return fault == none; }
};
BoundedJson parse_json_bounded(std::string_view text);

std::string at_pos(const TextPos& p);  // " at line L column C"

// Describes a value the way the readers' type errors name it:
// `integer `5``, `string "x"`, `map`, `sequence`, `null`, ...
std::string describe_json_value(const nlohmann::json& v);

// Compact JSON text; invalid UTF-8 is replaced, never thrown on.
std::string dump_compact(const nlohmann::json& v);
template <class J>
std::string dump_compact_any(const J& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tovik
