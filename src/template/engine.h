// A small Jinja-style template engine for the page templates.
//
// Syntax:
//   {{ expr }}                 output; HTML-escaped in templates whose name
//                              ends with ".html", ".htm" or ".xml"
//   {% set x = expr %}         assignment in the current scope
//   {% set x %}...{% endset %} assignment of rendered text
//   {% if %}{% elif %}{% else %}{% endif %}
//   {% for x in seq %}...{% else %}...{% endfor %}   (also `for k, v in ...`;
//                              `loop.index`, `index0`, `revindex`,
//                              `revindex0`, `first`, `last`, `length`)
//   {% include "name" [ignore missing] %}   shares the includer's scope; the
//                              macros it defines are the includer's afterwards
//   {% macro m(a, b="d") %}...{% endmacro %}
//   {% call m(args) %}...{% endcall %}      body reachable as caller()
//   {% call(x) m(args) %}...{% endcall %}   caller takes parameters
//   {% raw %}...{% endraw %}   literal text
//   {# comment #}
//   `-` after an opening or before a closing delimiter strips the
//   whitespace on that side.
//
// Expressions, loosest binding first: `a if c else b`, `or`, `and`, `not`,
// comparisons (== != < > <= >= in, not in; chained), + -, ~, * / // %, **,
// unary - +, then postfix a.b, a["b"], a[0], calls, filters `x|f(a)` and
// tests `x is [not] t`. Literals: strings, numbers, true/false/none (also
// True/False/None), [lists] and {"maps": ...}.
//
// Filters: default (d), safe, escape (e), length (count), lower, upper,
// trim, string, int, join, replace, first, last, items, tojson.
// Tests: defined, undefined, none, boolean, true, false, string, number,
// integer, float, mapping, sequence, callable, odd, even, divisibleby.
//
// Undefined values are strict: printing one, computing with one or
// iterating over one is an error that names it. `is defined`, `default`,
// `==`/`!=` and truth tests (if, and, or, not) accept them; an attribute of
// an undefined value is undefined. Output of values: strings as they are,
// numbers as JSON writes them, true/false, none for null, compact JSON for
// lists and maps. A single trailing newline of a template is dropped.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tovik::web {

class TemplateEngine {
public:
    // Nested includes plus macro calls deeper than this fail instead of
    // exhausting the stack (include cycles, runaway recursion).
    static constexpr int kMaxDepth = 64;

    TemplateEngine();
    ~TemplateEngine();
    TemplateEngine(TemplateEngine&&) noexcept;
    TemplateEngine& operator=(TemplateEngine&&) noexcept;
    TemplateEngine(const TemplateEngine&) = delete;
    TemplateEngine& operator=(const TemplateEngine&) = delete;

    // Parses and stores `source` under `name` (replacing an earlier one).
    // A syntax error is returned with the template name, line and a clear
    // message; the engine then keeps whatever it held under that name.
    Result<void> add_template(std::string name, std::string source);
    bool has_template(std::string_view name) const;

    // Renders with `context` (a JSON object, or null for none). Errors:
    // unknown template, undefined variable (with its name), include of a
    // missing template, bad types, too deep nesting.
    // Safe to call from many threads at once, also while templates are
    // being added.
    Result<std::string> render(std::string_view name, const nlohmann::json& context) const;

    // Whether expression output of the template `name` is HTML-escaped.
    static bool autoescape_for(std::string_view name);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace tovik::web
