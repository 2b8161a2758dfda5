// The values a render computes with: a `Value` is undefined (with the name
// it was looked up by), a JSON value (shared or borrowed from the context
// or the tree, and marked safe once escaped) or a macro; a `Frame` is one
// scope of variables. Also the helpers every operator and filter uses:
// type names for errors, truth, numbers, JSON output and HTML escaping.
// Internal to src/template/.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "template/tree.h"

namespace tovik::web::templating {

struct Frame;

struct Callable {
    const MacroDef* def;
    std::shared_ptr<const Template> tmpl;  // where it was defined; keeps `def` alive
    Frame* closure;                        // the scope it was defined in
};

struct Value {
    enum class K : std::uint8_t { Undefined, Json, Callable };
    K k = K::Undefined;
    bool safe = false;  // already escaped (or marked safe)
    std::shared_ptr<const json> j;
    std::shared_ptr<const Callable> fn;
    std::string undef;  // name of an undefined value
    bool quiet = false; // undefined that prints as nothing: `x if c` without else

    static Value undefined(std::string name) {
        Value v;
        v.undef = std::move(name);
        return v;
    }
    static Value of(json x, bool safe = false) {
        Value v;
        v.k = K::Json;
        v.safe = safe;
        v.j = std::make_shared<const json>(std::move(x));
        return v;
    }
    // A part of this value's JSON, sharing its ownership.
    Value part(const json& inner) const {
        Value v;
        v.k = K::Json;
        v.j = std::shared_ptr<const json>(j, &inner);
        return v;
    }
    bool is_undefined() const { return k == K::Undefined; }
    bool is_json() const { return k == K::Json; }
    const json& js() const { return *j; }
};

// One scope. Lookups walk outwards; assignments go to the innermost one.
// Frames live on the stack and die in reverse order of creation, and a
// value is only ever stored in the frame being executed, so a macro's
// closure outlives every frame that can hold the macro.
struct Frame {
    Frame* parent = nullptr;
    const json* context = nullptr;  // the render context, in the outermost frame
    std::map<std::string, Value, std::less<>> vars;

    explicit Frame(Frame* parent) : parent(parent) {}

    // The value of `name` in this scope or an outer one.
    std::optional<Value> lookup(std::string_view name) const;
};

struct Num {
    bool is_int;
    std::int64_t i;
    double d;
};

// How errors name the value's type: "undefined", "macro", "none", "list"...
std::string type_name(const Value& v);
// Truth as `if`, `and`, `or` and `not` see it.
bool truthy(const Value& v);
// The number a value holds, if it holds one.
std::optional<Num> as_num(const Value& v);
// Compact JSON; invalid UTF-8 is replaced, never an error.
std::string dump(const json& j);
// HTML escaping of & < > " '.
void escape_into(std::string& out, std::string_view s);
std::string escaped(std::string_view s);
// Characters, not bytes, of UTF-8 text.
std::size_t utf8_length(std::string_view s);

}  // namespace tovik::web::templating
