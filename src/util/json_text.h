// The one strict JSON reader for outside input, and the helpers that name
// JSON values in errors. `read_json` reads RFC 8259 text (nothing after the
// value, no comments, no trailing commas, no lone surrogates) and refuses
// text nested deeper than its limit while reading, before anything
// recursive (copy, compare, dump) can run on it; its own recursion is
// bounded by that limit. Its options say how deep text may nest, whether
// repeated keys are noted, and whether faults and members carry their line
// and column (the protocol's record readers name a fault's position that
// way). A repeated key's value read last wins.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <set>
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
    // way (one level only; theirs are not kept). Not in a lazy read.
    std::vector<TopMember> members;
    // Where the value's text lies: its first byte, its length, and the
    // position just before it (a lazy read's `read_member` starts there).
    std::size_t value_offset = 0;
    std::size_t value_size = 0;
    TextPos value_start;
};

// How deep JSON text may nest (arrays and objects), for every reader of
// outside input.
inline constexpr int kMaxJsonDepth = 128;

struct JsonReadOptions {
    // Levels of arrays and objects accepted; one more is refused.
    int max_depth = kMaxJsonDepth;
    // Remember which keys occur more than once in an object (see
    // `JsonRead::repeated`); a record refuses a field given twice.
    bool note_repeats = false;
    // Faults say " at line L column C", and the result keeps where the
    // outermost members end (`members`, `value_end`); string bytes are taken
    // as they are, UTF-8 or not. Without it nlohmann's
    // lexer does the reading: faults are its own messages, strings must be
    // UTF-8 and a leading byte-order mark is skipped.
    bool positions = false;
    // With positions: the whole text is checked, but the outermost
    // container's members are not built. `value` is that container, empty
    // (a scalar is built as usual); `members` lists, in text order, the
    // members whose key is one of `lazy_keys` (of an object) or the first
    // `lazy_elements` (of an array), without their own members, and
    // `top_size` counts all of them. `read_member` builds one member's value
    // when it is wanted. A reader of a long line that looks at a few members
    // thus holds about the line and those members, whatever else it carries.
    bool lazy = false;
    std::vector<std::string> lazy_keys;
    std::size_t lazy_elements = 0;
};

struct JsonRead {
    enum Fault { none, not_json, too_deep } fault = none;
    nlohmann::json value;  // null unless fault is none
    std::string error;     // what is wrong, when fault is not none
    // With positions: the outermost container's members and where the
    // outermost value ends.
    std::vector<TopMember> members;
    TextPos value_end;
    // With lazy: how many members the outermost container has.
    std::size_t top_size = 0;
    // With note_repeats: for each object (by address, within `value`), the
    // keys that occurred more than once.
    std::map<const nlohmann::json::object_t*, std::set<std::string>> repeats;

    explicit operator bool() const { return fault == none; }
    bool repeated(const nlohmann::json& object, const std::string& key) const;
};

JsonRead read_json(std::string_view text, const JsonReadOptions& options = {});

// The value of `member`, one of the members of a lazy read of `text`,
// built with positions as in the whole text, and its own members (one
// level) in `members`. With `shallow`, that value is read lazily in turn:
// a container comes back empty, which is all a reader that only names a
// wrong value's kind needs. The text was checked by the lazy read.
JsonRead read_member(std::string_view text, const TopMember& member, bool shallow = false);

// With positions: fails with e.g. "expected value at line 1 column 1".
using ParsedText = JsonRead;
Result<ParsedText> parse_json_text(std::string_view text);

// Without positions; strings of 64 KiB and more are read faster. Linear in
// the text's length.
using BoundedJson = JsonRead;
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
