/*
 * Renders by walking the tree: render_body takes the nodes in order, render_node appends the text
 * of each to `out`, and eval turns expressions into values. Names live in frames; a loop turn, an
 * include and a macro call each get a new one, while `if` and `set` work in the frame they are
 * given. Text is escaped when it is written or joined to safe text, and captured output is marked
 * safe so that it is not escaped twice. A missing name becomes an undefined value that fails only
 * where it is used. `tmpl_` is the template being rendered, which includes and macro calls switch
 * through Enter.
 */
#include "template/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace tovik::web::templating {

// The one place that decides how a value reads as text, used both for output and for "~". A quiet
// undefined, which comes from a conditional without `else`, gives empty text, while another
// undefined is an error. Numbers, lists and maps are dumped as JSON.
std::string Renderer::text_of(const Value& v, int line) const {
    if (v.k == Value::K::Undefined) {
        if (v.quiet) return "";
        fail_undefined(line, v);
    }
    if (v.k == Value::K::Callable) fail(line, "a macro cannot be written out; call it with ()");
    const json& j = v.js();
    switch (j.type()) {
        case json::value_t::string: return j.get_ref<const std::string&>();
        case json::value_t::null: return "none";
        case json::value_t::boolean: return j.get<bool>() ? "true" : "false";
        default: return dump(j);
    }
}

// Strings are appended straight from the value, which saves the copy that text_of would make.
// Dumped lists and maps pass through escaping too, since they can contain strings with markup.
void Renderer::write(const Value& v, int line, std::string& out) const {
    if (v.is_json() && v.js().is_string()) {
        const auto& s = v.js().get_ref<const std::string&>();
        if (autoescape() && !v.safe)
            escape_into(out, s);
        else
            out += s;
        return;
    }
    std::string s = text_of(v, line);
    if (autoescape() && !v.safe)
        escape_into(out, s);
    else
        out += s;
}

void Renderer::render_body(const Body& body, Frame& frame, std::string& out) {
    for (const auto& n : body) render_node(*n, frame, out);
}

void Renderer::render_node(const Node& n, Frame& frame, std::string& out) {
    switch (n.k) {
        case Node::K::Text: out += static_cast<const TextN&>(n).text; return;
        case Node::K::Output: {
            auto& o = static_cast<const OutputN&>(n);
            write(eval(*o.e, frame), o.line, out);
            return;
        }
        case Node::K::Set: {
            auto& s = static_cast<const SetN&>(n);
            Value v = eval(*s.e, frame);
            // Written to the current frame, so a `set` in an `if` lasts after it, while one in a
            // loop body is gone with that turn.
            frame.vars.insert_or_assign(s.name, std::move(v));
            return;
        }
        case Node::K::SetBlock: {
            auto& s = static_cast<const SetBlockN&>(n);
            // The body goes into its own string, not to `out`. Its output was escaped while being
            // written, hence the safe mark on the stored value; without it "&amp;" would come out
            // as "&amp;amp;".
            std::string text;
            render_body(s.body, frame, text);
            frame.vars.insert_or_assign(s.name, Value::of(std::move(text), true));
            return;
        }
        case Node::K::If: {
            auto& i = static_cast<const IfN&>(n);
            for (const auto& [cond, body] : i.branches) {
                if (truthy(eval(*cond, frame))) {
                    render_body(body, frame, out);
                    return;
                }
            }
            render_body(i.otherwise, frame, out);
            return;
        }
        case Node::K::For: render_for(static_cast<const ForN&>(n), frame, out); return;
        case Node::K::Include: render_include(static_cast<const IncludeN&>(n), frame, out); return;
        case Node::K::Macro: {
            auto& m = static_cast<const MacroN&>(n);
            Value v;
            v.k = Value::K::Callable;
            // The callable points at the definition in the tree and at this frame without owning
            // the frame, so the frame has to outlive it. As the macro's name is stored in that
            // same frame, the body can find it and call itself.
            v.fn = std::make_shared<const Callable>(Callable{&m.def, tmpl_, &frame});
            frame.vars.insert_or_assign(m.def.name, std::move(v));
            return;
        }
        case Node::K::CallBlock: {
            auto& c = static_cast<const CallBlockN&>(n);
            Value caller;
            caller.k = Value::K::Callable;
            // The closure is the frame around the block, so the body sees the variables of the
            // place where it is written, not those of the macro that calls it.
            caller.fn = std::make_shared<const Callable>(Callable{&c.caller, tmpl_, &frame});
            Value result = eval_call(*c.call, frame, &caller);
            write(result, c.line, out);
            return;
        }
    }
}

void Renderer::render_for(const ForN& f, Frame& frame, std::string& out) {
    Value seq = eval(*f.iter, frame);
    need_defined(f.iter->line, seq);
    // Items are gathered before the first turn, because `last`, `revindex` and `length` need the
    // total and an empty sequence must go to the `else` body.
    std::vector<Value> items;
    if (seq.is_json() && seq.js().is_array()) {
        for (const auto& e : seq.js()) items.push_back(seq.part(e));
    } else if (seq.is_json() && seq.js().is_object()) {
        // A map yields its keys alone. They are strings, so a loop with two targets over a map
        // fails in the unpacking below.
        for (const auto& [k, e] : seq.js().items()) items.push_back(Value::of(k));
    } else {
        fail(f.iter->line, "cannot loop over a " + type_name(seq));
    }
    if (items.empty()) {
        render_body(f.otherwise, frame, out);
        return;
    }
    const std::size_t n = items.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Fresh for each turn, so nothing set in the body carries over to the next one.
        Frame inner(&frame);
        if (f.targets.size() == 1) {
            inner.vars.insert_or_assign(f.targets[0], std::move(items[i]));
        } else {
            // With several targets each item must be a list of exactly that length: `[1, 2]` fits
            // `a, b`, while `[1, 2, 3]` is an error.
            const Value& item = items[i];
            if (!item.is_json() || !item.js().is_array() || item.js().size() != f.targets.size())
                fail(f.line, "cannot unpack a " + type_name(item) + " into " + std::to_string(f.targets.size()) +
                                 " loop variables");
            for (std::size_t t = 0; t < f.targets.size(); ++t)
                inner.vars.insert_or_assign(f.targets[t], item.part(item.js()[t]));
        }
        // Stored after the targets, so it replaces a target that is itself called `loop`. With
        // three items the first turn has index 1, index0 0, revindex 3 and revindex0 2; `n - i -
        // 1` cannot wrap below zero, as `i` is less than `n`.
        inner.vars.insert_or_assign(
            "loop", Value::of(json{{"index", i + 1},
                                   {"index0", i},
                                   {"revindex", n - i},
                                   {"revindex0", n - i - 1},
                                   {"first", i == 0},
                                   {"last", i + 1 == n},
                                   {"length", n}}));
        render_body(f.body, inner, out);
    }
}

void Renderer::render_include(const IncludeN& inc, Frame& frame, std::string& out) {
    Value name = eval(*inc.name, frame);
    need_defined(inc.line, name);
    if (!name.is_json() || !name.js().is_string())
        fail(inc.line, "include needs a template name, found a " + type_name(name));
    const auto& n = name.js().get_ref<const std::string&>();
    auto t = engine_.find(n);
    if (!t) {
        // Only a template that is not found is ignored; a name that is undefined or no string has
        // failed above, and errors inside the included template still come through.
        if (inc.ignore_missing) return;
        fail(inc.line, "include of unknown template " + in_quotes(n));
    }
    // `t` is moved away here, so from this point the included template is reached as `tmpl_`.
    // Macros defined in its body record it as theirs.
    Enter enter(*this, std::move(t), inc.line);
    // The included template's scope lives as long as the render: the
    // macros it defines keep it as their closure and become the
    // includer's too (a component of macros is included once, then
    // called from the page).
    auto& inner = *include_frames_.emplace_back(std::make_unique<Frame>(&frame));
    // `inner` refers to the frame itself, not to its slot in `include_frames_`, so it stays valid
    // when a nested include adds another.
    render_body(tmpl_->body, inner, out);
    // Only macros cross over, replacing those of the same name in the includer; other variables
    // the included template sets stay in its own frame.
    for (const auto& [name, value] : inner.vars) {
        if (value.k == Value::K::Callable) frame.vars.insert_or_assign(name, value);
    }
}

Value Renderer::eval(const Expr& e, Frame& frame) {
    switch (e.k) {
        case Expr::K::Lit: {
            Value v;
            v.k = Value::K::Json;
            // The tree outlives the render; borrow the literal.
            v.j = std::shared_ptr<const json>(std::shared_ptr<const json>(), &static_cast<const LitE&>(e).value);
            return v;
        }
        case Expr::K::Var: {
            auto& var = static_cast<const VarE&>(e);
            if (auto v = frame.lookup(var.name)) return std::move(*v);
            // Not an error yet: `==` and `!=` accept an undefined value, and the name stored in it
            // serves the message if a later use fails.
            return Value::undefined(var.name);
        }
        case Expr::K::Attr: {
            auto& a = static_cast<const AttrE&>(e);
            Value obj = eval(*a.obj, frame);
            if (obj.is_json() && obj.js().is_object()) {
                auto it = obj.js().find(a.name);
                if (it != obj.js().end()) return obj.part(*it);
            }
            // A missing attribute and an object that is no map are treated alike. With `a.b`
            // missing, `a.b.c` gives an undefined value described by the whole expression.
            return Value::undefined(describe(e));
        }
        case Expr::K::Item: return eval_item(static_cast<const ItemE&>(e), frame);
        case Expr::K::Neg:
        case Expr::K::Pos: {
            auto& u = static_cast<const UnaryE&>(e);
            Value x = eval(*u.x, frame);
            need_defined(e.line, x);
            auto n = as_num(x);
            const char* op = e.k == Expr::K::Neg ? "-" : "+";
            if (!n) fail(e.line, std::string("cannot apply unary \"") + op + "\" to a " + type_name(x));
            if (e.k == Expr::K::Pos) return Value::of(n->is_int ? json(n->i) : json(n->d));
            // The smallest 64-bit integer has no positive counterpart of that type, so it is
            // negated as floating point instead of overflowing.
            if (n->is_int && n->i != std::numeric_limits<std::int64_t>::min()) return Value::of(-n->i);
            return Value::of(-n->d);
        }
        case Expr::K::Not: return Value::of(!truthy(eval(*static_cast<const UnaryE&>(e).x, frame)));
        // `and` and `or` yield one of their operands, not a boolean, and leave the right one
        // unevaluated when the left one decides. `x or "none"` therefore gives `x` itself when it
        // is truthy.
        case Expr::K::And: {
            auto& b = static_cast<const BinaryE&>(e);
            Value l = eval(*b.l, frame);
            if (!truthy(l)) return l;
            return eval(*b.r, frame);
        }
        case Expr::K::Or: {
            auto& b = static_cast<const BinaryE&>(e);
            Value l = eval(*b.l, frame);
            if (truthy(l)) return l;
            return eval(*b.r, frame);
        }
        case Expr::K::Arith: {
            auto& b = static_cast<const BinaryE&>(e);
            Value l = eval(*b.l, frame);
            Value r = eval(*b.r, frame);
            return arith(b.op, l, r, e.line);
        }
        case Expr::K::Concat: {
            auto& b = static_cast<const BinaryE&>(e);
            Value l = eval(*b.l, frame);
            Value r = eval(*b.r, frame);
            return concat(l, r, e.line);
        }
        case Expr::K::Compare: {
            auto& c = static_cast<const CompareE&>(e);
            Value l = eval(*c.first, frame);
            // Each right operand becomes the left one of the next pair, so it is evaluated only
            // once. For `1 < 5 < 3` the first pair holds, then 5 < 3 fails and the result is
            // false; operands after a failing pair are not evaluated.
            for (const auto& [op, rhs] : c.rest) {
                Value r = eval(*rhs, frame);
                if (!compare(op, l, r, e.line)) return Value::of(false);
                l = std::move(r);
            }
            return Value::of(true);
        }
        case Expr::K::Test: return eval_test(static_cast<const TestE&>(e), frame);
        case Expr::K::Filter: return eval_filter(static_cast<const FilterE&>(e), frame);
        case Expr::K::Call: return eval_call(static_cast<const CallE&>(e), frame, nullptr);
        case Expr::K::Cond: {
            auto& c = static_cast<const CondE&>(e);
            if (truthy(eval(*c.cond, frame))) return eval(*c.then, frame);
            if (c.otherwise) return eval(*c.otherwise, frame);
            // Without an `else` the result counts as undefined but is quiet, so writing it out
            // gives nothing instead of an error.
            Value none = Value::undefined(describe(e));
            none.quiet = true;
            return none;
        }
        case Expr::K::List: {
            json arr = json::array();
            for (const auto& item : static_cast<const ListE&>(e).items)
                arr.push_back(plain(eval(*item, frame), item->line));
            return Value::of(std::move(arr));
        }
        case Expr::K::Dict: {
            json obj = json::object();
            for (const auto& [k, v] : static_cast<const DictE&>(e).items) {
                json key = plain(eval(*k, frame), k->line);
                if (!key.is_string()) fail(k->line, "map keys must be strings");
                // A key given twice keeps the last value.
                obj[key.get<std::string>()] = plain(eval(*v, frame), v->line);
            }
            return Value::of(std::move(obj));
        }
    }
    fail(e.line, "bad expression");
}

// Gate for what goes into a list or map, which hold plain JSON: undefined values and macros are
// refused. Only the JSON is returned, so the safe mark of a string does not go with it.
json Renderer::plain(const Value& v, int line) const {
    need_defined(line, v);
    if (!v.is_json()) fail(line, "a macro cannot be stored in a list or map");
    return v.js();
}

Value Renderer::eval_item(const ItemE& e, Frame& frame) {
    Value obj = eval(*e.obj, frame);
    Value key = eval(*e.key, frame);
    need_defined(e.key->line, key);
    if (obj.is_json() && key.is_json()) {
        const json& o = obj.js();
        const json& k = key.js();
        if (o.is_object() && k.is_string()) {
            auto it = o.find(k.get_ref<const std::string&>());
            if (it != o.end()) return obj.part(*it);
        } else if (o.is_array() && k.is_number_integer()) {
            auto i = k.get<std::int64_t>();
            auto size = static_cast<std::int64_t>(o.size());
            // Negative indexes count from the end: in a list of 3, -1 becomes 2 and is found,
            // while -4 becomes -1 and is out of range. Out of range, like a key of the wrong type,
            // ends in an undefined value, not an error.
            if (i < 0) i += size;
            if (i >= 0 && i < size) return obj.part(o[static_cast<std::size_t>(i)]);
        }
    }
    return Value::undefined(describe(e));
}

// With autoescape, safe "<b>" joined to plain "<" gives safe "<b>&lt;". If neither side is safe,
// the text is joined raw and escaped once as a whole when written.
Value Renderer::concat(const Value& l, const Value& r, int line) const {
    std::string a = text_of(l, line);
    std::string b = text_of(r, line);
    if (autoescape() && (l.safe || r.safe)) {
        // Mixing escaped and plain text: escape the plain part now.
        if (!l.safe) a = escaped(a);
        if (!r.safe) b = escaped(b);
        return Value::of(a + b, true);
    }
    return Value::of(a + b, l.safe && r.safe);
}

Value Renderer::arith(const std::string& op, const Value& l, const Value& r, int line) const {
    need_defined(line, l);
    need_defined(line, r);
    // Strings go through concat so that the safe marks are respected. Two lists give a new list,
    // and the operands stay as they were.
    if (op == "+" && l.is_json() && r.is_json()) {
        if (l.js().is_string() && r.js().is_string()) return concat(l, r, line);
        if (l.js().is_array() && r.js().is_array()) {
            json out = l.js();
            for (const auto& x : r.js()) out.push_back(x);
            return Value::of(std::move(out));
        }
    }
    auto a = as_num(l);
    auto b = as_num(r);
    if (!a || !b)
        fail(line, "cannot apply " + in_quotes(op) + " to a " + type_name(l) + " and a " + type_name(r));
    const bool ints = a->is_int && b->is_int;
    if (ints) {
        std::int64_t x = a->i, y = b->i, z = 0;
        // On overflow none of these three returns, and control falls through to the floating-point
        // part: 9223372036854775807 + 1 comes out as a float. "/" has no integer case, so 7 / 2 is
        // 3.5 and 6 / 2 is a float as well.
        if (op == "+" && !__builtin_add_overflow(x, y, &z)) return Value::of(z);
        if (op == "-" && !__builtin_sub_overflow(x, y, &z)) return Value::of(z);
        if (op == "*" && !__builtin_mul_overflow(x, y, &z)) return Value::of(z);
        if (op == "//" || op == "%") {
            if (y == 0) fail(line, "division by zero");
            if (y == -1) return Value::of(op == "%" ? std::int64_t{0} : -x);  // avoids INT64_MIN / -1
            std::int64_t q = x / y, m = x % y;
            // C++ division truncates towards zero, so a remainder whose sign differs from the
            // divisor's needs a step down. For -7 and 2, `q` is -3 and `m` is -1; they become -4
            // and 1.
            if (m != 0 && ((m < 0) != (y < 0))) {  // floor, as Python does
                --q;
                m += y;
            }
            return Value::of(op == "//" ? q : m);
        }
        if (op == "**" && y >= 0) {  // by squaring; falls back to floating point on overflow
            std::int64_t base = x, acc = 1;
            bool overflow = false;
            for (std::int64_t e2 = y; e2 > 0 && !overflow;) {
                // For 3 ** 5 the lowest bit gives acc = 3, then the base goes to 9 and 81, and the
                // last bit gives 3 * 81 = 243.
                if (e2 & 1) overflow = __builtin_mul_overflow(acc, base, &acc);
                e2 >>= 1;
                // Squaring is skipped once no bits are left. For 2 ** 62 the result is complete
                // with a base of 2 ** 32; one more square would overflow and turn an exact integer
                // into a float.
                if (e2 > 0 && !overflow) overflow = __builtin_mul_overflow(base, base, &base);
            }
            if (!overflow) return Value::of(acc);
        }
    }
    // Reached by floats, by integers that overflowed, by "/" and by negative powers, so `d` has to
    // be filled for integers too.
    const double x = a->d, y = b->d;
    if (op == "+") return Value::of(x + y);
    if (op == "-") return Value::of(x - y);
    if (op == "*") return Value::of(x * y);
    if (op == "**") return Value::of(std::pow(x, y));
    if (y == 0) fail(line, "division by zero");
    if (op == "/") return Value::of(x / y);
    if (op == "//") return Value::of(std::floor(x / y));
    // fmod takes the sign of the left operand, while the result must have that of the divisor:
    // -7.5 % 2 gives -1.5 first and then 0.5.
    double m = std::fmod(x, y);
    if (m != 0 && ((m < 0) != (y < 0))) m += y;
    return Value::of(m);
}

// Never fails: an undefined value equals only another undefined one, and macros are equal when
// they share a definition, whatever frame they were made in. JSON numbers compare by value, so 1
// equals 1.0.
bool Renderer::equal(const Value& l, const Value& r) {
    if (l.is_undefined() || r.is_undefined()) return l.is_undefined() && r.is_undefined();
    if (l.k == Value::K::Callable || r.k == Value::K::Callable)
        return l.k == r.k && l.fn->def == r.fn->def;
    return l.js() == r.js();
}

bool Renderer::compare(const std::string& op, const Value& l, const Value& r, int line) const {
    // Equality is settled before the checks for undefined, so a template may compare a missing
    // name without an error.
    if (op == "==") return equal(l, r);
    if (op == "!=") return !equal(l, r);
    need_defined(line, l);
    need_defined(line, r);
    if (op == "in" || op == "not in") {
        bool found = false;
        if (!r.is_json()) fail(line, "cannot look into a macro with \"in\"");
        const json& c = r.js();
        // `in` means a substring of a string, an equal element of a list or a key of a map. A left
        // side that is no string is an error for a string, but simply not found in a map.
        if (c.is_string()) {
            if (!l.is_json() || !l.js().is_string())
                fail(line, "\"in\" on a string needs a string, found a " + type_name(l));
            found = c.get_ref<const std::string&>().find(l.js().get_ref<const std::string&>()) != std::string::npos;
        } else if (c.is_array()) {
            for (const auto& x : c) found = found || (l.is_json() && l.js() == x);
        } else if (c.is_object()) {
            found = l.is_json() && l.js().is_string() && c.contains(l.js().get_ref<const std::string&>());
        } else {
            fail(line, "cannot look into a " + type_name(r) + " with \"in\"");
        }
        return op == "in" ? found : !found;
    }
    bool nums = as_num(l) && as_num(r);
    bool strs = l.is_json() && r.is_json() && l.js().is_string() && r.js().is_string();
    // Ordering is limited to two numbers or two strings. JSON itself would order values of
    // different types by kind, which would hide a mistake in the template.
    if (!nums && !strs) fail(line, "cannot compare a " + type_name(l) + " with a " + type_name(r));
    const json& a = l.js();
    const json& b = r.js();
    if (op == "<") return a < b;
    if (op == ">") return a > b;
    if (op == "<=") return a <= b;
    return a >= b;
}

// `caller` is null except for a call block. The order matters: arguments are evaluated in the
// calling frame before the macro's template is entered and its own frame is made. `callee` shares
// ownership of the callable, which therefore survives even if the body redefines the macro's name.
Value Renderer::eval_call(const CallE& c, Frame& frame, const Value* caller) {
    Value callee = eval(*c.callee, frame);
    if (callee.is_undefined()) fail(c.line, "call of undefined macro " + in_quotes(callee.undef));
    if (callee.k != Value::K::Callable) fail(c.line, "a " + type_name(callee) + " cannot be called");
    std::vector<Value> pos;
    for (const auto& a : c.args.pos) pos.push_back(eval(*a, frame));
    std::vector<std::pair<std::string, Value>> kw;
    for (const auto& [k, a] : c.args.kw) kw.emplace_back(k, eval(*a, frame));

    const Callable& fn = *callee.fn;
    const MacroDef& def = *fn.def;
    const std::string who = def.name == "caller" ? "caller()" : "macro " + in_quotes(def.name);
    if (pos.size() > def.params.size())
        fail(c.line, who + " takes " + std::to_string(def.params.size()) + " arguments, got " +
                         std::to_string(pos.size()));
    // An empty slot means that no argument was given. One that is given but undefined still fills
    // its slot, so the default is not used for it.
    std::vector<std::optional<Value>> bound(def.params.size());
    for (std::size_t i = 0; i < pos.size(); ++i) bound[i] = std::move(pos[i]);
    for (auto& [k, v] : kw) {
        auto it = std::find(def.params.begin(), def.params.end(), k);
        if (it == def.params.end()) fail(c.line, who + " has no parameter " + in_quotes(k));
        auto i = static_cast<std::size_t>(it - def.params.begin());
        // Catches both a repeated keyword and one already given by position: for `m(a, b)`, the
        // call `m(5, a=6)` fails here.
        if (bound[i]) fail(c.line, who + " got two values for " + in_quotes(k));
        bound[i] = std::move(v);
    }

    Enter enter(*this, fn.tmpl, c.line);
    // Built on the frame where the macro was defined, not the calling one, so the macro does not
    // see the caller's local variables unless they are passed in.
    Frame inner(fn.closure);
    // Set before the parameters, so their defaults can already use it.
    if (caller) inner.vars.insert_or_assign("caller", *caller);
    // Defaults are computed in the macro's own scope, in parameter order.
    for (std::size_t i = 0; i < def.params.size(); ++i) {
        // Since earlier parameters are in `inner` by now, `m(a, b=a)` works. A parameter with
        // neither argument nor default becomes undefined under its own name and fails only if the
        // body uses it in a way that needs a value.
        Value v = bound[i] ? std::move(*bound[i])
                           : def.defaults[i] ? eval(*def.defaults[i], inner) : Value::undefined(def.params[i]);
        inner.vars.insert_or_assign(def.params[i], std::move(v));
    }
    std::string out;
    render_body(def.body, inner, out);
    return Value::of(std::move(out), true);
}

}  // namespace tovik::web::templating
