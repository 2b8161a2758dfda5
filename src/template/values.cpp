/*
 * Looks up variables through nested scopes and gives operators and filters one shared reading of a
 * `Value`: its type name, truth, number and text. The kind is checked before the JSON is touched,
 * because `js()` dereferences a pointer that undefined and macro values leave null. Lookup results
 * borrow from the render context rather than copying its JSON. The text helpers work on plain
 * bytes and know nothing of `Value` or its `safe` flag.
 */
#include "template/values.h"

#include <limits>

namespace tovik::web::templating {

std::optional<Value> Frame::lookup(std::string_view name) const {
    // Inner frames win over outer ones, and within a frame an assigned variable hides a context
    // key of the same name.
    for (const Frame* f = this; f; f = f->parent) {
        if (auto it = f->vars.find(name); it != f->vars.end()) return it->second;
        if (f->context) {
            if (auto it = f->context->find(name); it != f->context->end()) {
                // The empty owner makes this pointer count and free nothing; values made from it
                // with `part` are borrowed in the same way.
                Value v;
                v.k = Value::K::Json;
                // Borrowed: the context outlives the render.
                v.j = std::shared_ptr<const json>(std::shared_ptr<const json>(), &*it);
                return v;
            }
        }
    }
    // No value at all, which callers can tell from a variable that holds an undefined `Value`.
    return std::nullopt;
}

std::string type_name(const Value& v) {
    if (v.k == Value::K::Undefined) return "undefined";
    if (v.k == Value::K::Callable) return "macro";
    switch (v.js().type()) {
        case json::value_t::null: return "none";
        case json::value_t::boolean: return "boolean";
        case json::value_t::string: return "string";
        case json::value_t::array: return "list";
        case json::value_t::object: return "mapping";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "number";
        default: return "value";
    }
}

bool truthy(const Value& v) {
    if (v.k == Value::K::Undefined) return false;
    if (v.k == Value::K::Callable) return true;
    const json& j = v.js();
    switch (j.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return j.get<bool>();
        case json::value_t::string: return !j.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return !j.empty();
        case json::value_t::number_integer: return j.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return j.get<std::uint64_t>() != 0;
        case json::value_t::number_float: return j.get<double>() != 0.0;
        default: return false;
    }
}



std::optional<Num> as_num(const Value& v) {
    if (!v.is_json()) return std::nullopt;
    const json& j = v.js();
    // Must come before the integer test, since is_number_integer() is also true for unsigned
    // numbers, and reading 9223372036854775808 as int64 would turn it negative. Values above the
    // int64 maximum are returned as doubles, possibly rounded, with `i` a mere placeholder.
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Num{true, static_cast<std::int64_t>(u), static_cast<double>(u)};
        return Num{false, 0, static_cast<double>(u)};
    }
    if (j.is_number_integer()) {
        auto i = j.get<std::int64_t>();
        return Num{true, i, static_cast<double>(i)};
    }
    if (j.is_number_float()) return Num{false, 0, j.get<double>()};
    // Booleans and numeric strings land here too: neither counts as a number.
    return std::nullopt;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Copies the run before each special character, then its entity: `a<b` appends `a`, `&lt;` and
// `b`. One pass over the input means an added `&` is not escaped again. `s` must not view `out`,
// whose buffer may move as it grows.
void escape_into(std::string& out, std::string_view s) {
    for (;;) {
        std::size_t p = s.find_first_of("&<>\"'");
        out.append(s.substr(0, p));
        if (p == std::string_view::npos) return;
        switch (s[p]) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += "&#x27;"; break;
        }
        s.remove_prefix(p + 1);
    }
}

std::string escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    escape_into(out, s);
    return out;
}

std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    // Skips continuation bytes, those of the form 10xxxxxx: `é` is C3 A9, so C3 counts, A9 does
    // not, and the length is 1.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace tovik::web::templating
