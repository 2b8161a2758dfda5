/*
 * Decides which filter and test names exist and computes their results. The lookup functions
 * answer from name lists, while the `Renderer` methods pick the work by comparing the same names
 * in a chain of branches, so list and chain must be changed together. Both methods evaluate the
 * operand first and then the positional arguments. A failed check goes to `fail`, and the code
 * after it relies on that call not returning.
 */
#include "template/filters.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "template/renderer.h"

namespace tovik::web::templating {

namespace {

// `d`, `e` and `count` are second names for `default`, `escape` and `length`. A name listed here
// without a branch in `eval_filter` would pass the lookup and end at the `unknown filter` failure
// there.
const std::initializer_list<std::string_view> kFilters = {
    "default", "d", "safe", "escape", "e", "length", "count", "lower", "upper", "trim",
    "string", "int", "join", "replace", "first", "last", "items", "tojson"};
// A name added here needs its own branch in `eval_test`; without one it falls into the final
// `else` and is handled as an integer test.
const std::initializer_list<std::string_view> kTests = {
    "defined", "undefined", "none", "boolean", "true", "false", "string", "number", "integer",
    "float", "mapping", "sequence", "callable", "odd", "even", "divisibleby"};

}  // namespace

bool is_filter(std::string_view name) {
    return std::find(kFilters.begin(), kFilters.end(), name) != kFilters.end();
}

bool is_test(std::string_view name) {
    return std::find(kTests.begin(), kTests.end(), name) != kTests.end();
}

Value Renderer::eval_test(const TestE& t, Frame& frame) {
    Value v = eval(*t.x, frame);
    std::vector<Value> args;
    for (const auto& a : t.args.pos) args.push_back(eval(*a, frame));
    if (!t.args.kw.empty()) fail(t.line, "test " + in_quotes(t.name) + " takes no keyword arguments");
    bool r = false;
    const std::string& n = t.name;
    // Guards the `js()` calls below: a value that holds no json answers false to the kind tests
    // instead of failing.
    const bool j = v.is_json();
    if (n == "defined") r = !v.is_undefined();
    else if (n == "undefined") r = v.is_undefined();
    else if (n == "none") r = j && v.js().is_null();
    else if (n == "boolean") r = j && v.js().is_boolean();
    else if (n == "true") r = j && v.js().is_boolean() && v.js().get<bool>();
    else if (n == "false") r = j && v.js().is_boolean() && !v.js().get<bool>();
    else if (n == "string") r = j && v.js().is_string();
    else if (n == "number") r = j && v.js().is_number();
    else if (n == "integer") r = j && v.js().is_number_integer();
    else if (n == "float") r = j && v.js().is_number_float();
    else if (n == "mapping") r = j && v.js().is_object();
    else if (n == "sequence") r = j && (v.js().is_array() || v.js().is_string());
    else if (n == "callable") r = v.k == Value::K::Callable;
    else {  // odd, even, divisibleby
        need_defined(t.line, v);
        auto x = as_num(v);
        if (!x || !x->is_int) fail(t.line, "test " + in_quotes(n) + " needs an integer, found a " + type_name(v));
        // Compares with 0 and not 1, because the remainder takes the sign of the left side: -7 % 2
        // is -1.
        if (n == "odd") r = x->i % 2 != 0;
        else if (n == "even") r = x->i % 2 == 0;
        else {
            std::optional<Num> d;
            if (args.size() == 1) d = as_num(args[0]);
            if (!d || !d->is_int || d->i == 0) fail(t.line, "test \"divisibleby\" needs one non-zero integer");
            // -1 is answered without dividing, since the smallest 64-bit integer % -1 overflows.
            // Zero was refused above. For 6 and 3, 6 % 3 is 0, so the result is true.
            r = d->i == -1 || x->i % d->i == 0;
        }
    }
    if (n != "divisibleby" && !args.empty()) fail(t.line, "test " + in_quotes(n) + " takes no arguments");
    return Value::of(t.negated ? !r : r);
}

Value Renderer::eval_filter(const FilterE& f, Frame& frame) {
    Value v = eval(*f.x, frame);
    std::vector<Value> args;
    for (const auto& a : f.args.pos) args.push_back(eval(*a, frame));
    const std::string& n = f.name;
    auto arity = [&](std::size_t lo, std::size_t hi) {
        if (args.size() < lo || args.size() > hi)
            fail(f.line, "filter " + in_quotes(n) + " takes " +
                             (lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi)) +
                             " arguments, got " + std::to_string(args.size()));
    };
    auto str_arg = [&](std::size_t i) -> std::string {
        need_defined(f.line, args[i]);
        if (!args[i].is_json() || !args[i].js().is_string())
            fail(f.line, "filter " + in_quotes(n) + " needs string arguments, found a " + type_name(args[i]));
        return args[i].js().get<std::string>();
    };

    // Comes before `need_defined` because these are the names that accept an undefined value.
    if (n == "default" || n == "d") {
        bool boolean = false;
        for (const auto& [k, e] : f.args.kw) {
            if (k != "boolean") fail(f.line, "filter " + in_quotes(n) + " has no argument " + in_quotes(k));
            boolean = truthy(eval(*e, frame));
        }
        // The second positional argument is the boolean switch. It overrides the keyword and is
        // popped so that only the fallback is left.
        if (args.size() == 2) {
            boolean = truthy(args[1]);
            args.pop_back();
        }
        arity(0, 1);
        // With an empty string as operand, `default('d')` keeps it, while `default('d', true)`
        // gives `d`. Without a fallback the result is an empty string.
        if (v.is_undefined() || (boolean && !truthy(v))) return args.empty() ? Value::of("") : args[0];
        return v;
    }
    if (!f.args.kw.empty()) fail(f.line, "filter " + in_quotes(n) + " takes no keyword arguments");
    need_defined(f.line, v);

    if (n == "safe") {
        arity(0, 0);
        if (v.is_json() && v.js().is_string()) {
            Value out = v;
            out.safe = true;
            return out;
        }
        return Value::of(text_of(v, f.line), true);
    }
    if (n == "escape" || n == "e") {
        arity(0, 0);
        // Text already marked safe is returned as it is, so `<` through `escape|escape` stays
        // `&lt;` and does not become `&amp;lt;`.
        if (v.safe) return v;
        return Value::of(escaped(text_of(v, f.line)), true);
    }
    if (n == "string") {
        arity(0, 0);
        return Value::of(text_of(v, f.line), v.safe);
    }
    if (n == "tojson") {
        arity(0, 0);
        std::string s = dump(plain(v, f.line));
        std::string out;
        for (char c : s) {  // safe inside HTML and script elements
            switch (c) {
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                case '\'': out += "\\u0027"; break;
                default: out += c;
            }
        }
        return Value::of(std::move(out), true);
    }
    if (!v.is_json()) fail(f.line, "filter " + in_quotes(n) + " cannot take a macro");
    const json& j = v.js();

    if (n == "length" || n == "count") {
        arity(0, 0);
        // Counts characters, not bytes: `日本` is six bytes in UTF-8 and has length 2.
        if (j.is_string()) return Value::of(utf8_length(j.get_ref<const std::string&>()));
        if (j.is_array() || j.is_object()) return Value::of(j.size());
        fail(f.line, "a " + type_name(v) + " has no length");
    }
    if (n == "lower" || n == "upper" || n == "trim") {
        arity(0, 0);
        std::string s = text_of(v, f.line);
        if (n == "trim") {
            rstrip(s);
            lstrip(s);
        } else {
            for (char& c : s) c = n == "lower" ? ascii_lower(c) : ascii_upper(c);
        }
        return Value::of(std::move(s), v.safe);
    }
    if (n == "replace") {
        arity(2, 2);
        std::string s = text_of(v, f.line);
        std::string from = str_arg(0), to = str_arg(1);
        // An empty search text is found again and again without moving `at` forward, so the loop
        // below would not end.
        if (from.empty()) return Value::of(std::move(s), v.safe);
        std::string out;
        std::size_t at = 0;
        // The search resumes behind the match, so inserted text is not searched again: `aaa` with
        // `aa` replaced by `b` gives `ba`.
        for (std::size_t p; (p = s.find(from, at)) != std::string::npos; at = p + from.size()) {
            out.append(s, at, p - at);
            out += to;
        }
        out.append(s, at, std::string::npos);
        return Value::of(std::move(out), v.safe);
    }
    if (n == "int") {
        arity(0, 0);
        // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
        if (auto x = as_num(v)) return Value::of(x->is_int ? x->i : static_cast<std::int64_t>(x->d));
        if (j.is_boolean()) return Value::of(j.get<bool>() ? 1 : 0);
        if (j.is_string()) {
            const auto& s = j.get_ref<const std::string&>();
            std::size_t b = 0, e = s.size();
            while (b < e && is_space(s[b])) ++b;
            while (e > b && is_space(s[e - 1])) --e;
            std::int64_t x = 0;
            auto r = std::from_chars(s.data() + b, s.data() + e, x);
            // The whole trimmed text must be a number that fits. ` 42 ` gives 42; `4x`, `+5`, an
            // empty text and a value beyond 64 bits give 0.
            if (r.ec == std::errc() && r.ptr == s.data() + e) return Value::of(x);
            return Value::of(0);
        }
        fail(f.line, "cannot turn a " + type_name(v) + " into an integer");
    }
    if (n == "join") {
        arity(0, 1);
        std::string sep = args.empty() ? "" : str_arg(0);
        if (!j.is_array()) fail(f.line, "filter \"join\" needs a list, found a " + type_name(v));
        std::string out;
        // A flag and not a test for an empty `out`: ["", "a"] joined with a comma must give `,a`.
        bool first = true;
        for (const auto& x : j) {
            if (!first) out += sep;
            first = false;
            out += text_of(v.part(x), f.line);
        }
        return Value::of(std::move(out));
    }
    if (n == "first" || n == "last") {
        arity(0, 0);
        if (!j.is_array()) fail(f.line, "filter " + in_quotes(n) + " needs a list, found a " + type_name(v));
        // An empty list yields an undefined value and not an error, so `default` can still follow
        // it.
        if (j.empty()) return Value::undefined(describe(f));
        return v.part(n == "first" ? j.front() : j.back());
    }
    if (n == "items") {
        arity(0, 0);
        if (!j.is_object()) fail(f.line, "filter \"items\" needs a mapping, found a " + type_name(v));
        json out = json::array();
        for (const auto& [k, x] : j.items()) out.push_back(json::array({k, x}));
        return Value::of(std::move(out));
    }
    fail(f.line, "unknown filter " + in_quotes(n));
}

}  // namespace tovik::web::templating
