/*
 * Checks the template engine through its public calls: sources go in with `add_template`, and
 * `render` gives back text or an error. A table built by `cases()` holds small templates, where
 * `ok` entries carry the whole output and `err` entries a piece of the error message. One
 * parameterized test feeds each entry to a fresh engine and folds the outcomes of adding and
 * rendering into one result before comparing. Separate tests cover replacing and refusing
 * templates, moving an engine, and rendering from several threads at once, with the templates
 * added before the first thread starts.
 */
#include "template/engine.h"

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovik::web {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

using Sources = std::vector<std::pair<std::string, std::string>>;

// Filled by `ok` and `err` through positional aggregate initialization. The first and fourth
// fields are both strings, so swapping them here would still compile and quietly mix up names and
// expected output.
struct Case {
    // Becomes the last part of the test's name, so it has to be unique in the table and hold
    // nothing but ASCII letters, digits and underscores; googletest refuses other names when it
    // registers the tests.
    std::string label;
    // Must hold at least one entry, because the test calls `front()` on it.
    Sources templates;  // all are added; the first one is rendered
    json context;
    std::string expected;  // the output, or with `error` a part of the error text
    bool error = false;
};

Sources txt(std::string src) { return {{"t.txt", std::move(src)}}; }
// The `.html` ending turns escaping on: a context value `<br>` is written as `&lt;br&gt;` unless
// it was marked with the `safe` filter.
Sources html(std::string src) { return {{"t.html", std::move(src)}}; }

// `out` must be the full output, since it is compared for equality. Braces passed as `ctx` follow
// the json library's rule: a list made up of pairs that start with a string becomes an object, so
// `{{"x", 4}}` is `{"x": 4}`, while `{1, 2}` is an array.
Case ok(std::string label, Sources t, json ctx, std::string out) {
    return {std::move(label), std::move(t), std::move(ctx), std::move(out), false};
}
// `part` needs to be only a stretch of the message. Include the `t.txt line N:` prefix when a case
// is meant to pin the position; without it a wrong line would go unnoticed.
Case err(std::string label, Sources t, json ctx, std::string part) {
    return {std::move(label), std::move(t), std::move(ctx), std::move(part), true};
}

// An empty object, so a name that a template reads is undefined unless the template defines it
// itself. `ok` and `err` take it by value, so entries do not share it.
const json kNone = json::object();

// In `for_loop_vars` with l = ["a", "b"], the first pass writes index 1, value a, F for first,
// index0 0, revindex 2, a slash and length 2, giving `1aF02/2,`; the second gives `2bL11/2,`. In
// `arithmetic`, integer division and remainder round down: -7 // 2 is -4, and -7 % 3 is 2 because
// -7 = 3 * -3 + 2.
std::vector<Case> cases() {
    // In `call_nested`, the body of a `call` block is what `caller()` writes: card A opens with
    // `[A:`, its body runs item x, giving `(x1)`, then item y with `is_last`, giving `(y.2)`, and
    // `]` ends it. An undefined variable may be tested, defaulted or used as a condition, but
    // writing it out is an error.
    return {
        // Output of values.
        ok("plain_text", txt("hello <b>"), kNone, "hello <b>"),
        ok("json_values", txt("{{ i }}|{{ f }}|{{ t }}|{{ n }}|{{ l }}|{{ o }}|{{ u }}"),
           {{"i", 3}, {"f", 1.5}, {"t", true}, {"n", nullptr}, {"l", {1, "a"}}, {"o", {{"b", 1}, {"a", 2}}},
            {"u", 18446744073709551615ull}},
           "3|1.5|true|none|[1,\"a\"]|{\"a\":2,\"b\":1}|18446744073709551615"),
        ok("literals", txt("{{ true }} {{ False }} {{ none }} {{ None }} {{ 'q' ~ \"w\" }} {{ 1.25 }} {{ 'a' 'b' }}"),
           kNone, "true false none none qw 1.25 ab"),
        ok("arithmetic", txt("{{ 4 / 2 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 2 ** 10 }} "
                             "{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 0.5 + 1 }} {{ -x }}"),
           {{"x", 4}}, "2.0 3 -4 1 2 1024 7 9 1.5 -4"),
        ok("integer_overflow_turns_float", txt("{{ 9223372036854775807 + 1 }}"), kNone, "9.223372036854776e+18"),
        ok("string_and_list_plus", txt("{{ 'a' + 'b' }} {{ [1] + [2] }}"), kNone, "ab [1,2]"),
        ok("strings_pass_utf8", txt("{{ s }}"), {{"s", "反馈 ✓"}}, "反馈 ✓"),

        // Escaping by template name.
        ok("escape_html", html("<p>{{ s }}</p>"), {{"s", "<a href=\"x\">&'</a>"}},
           "<p>&lt;a href=&quot;x&quot;&gt;&amp;&#x27;&lt;/a&gt;</p>"),
        ok("escape_htm", {{"t.htm", "{{ s }}"}}, {{"s", "<&>"}}, "&lt;&amp;&gt;"),
        ok("escape_xml", {{"feed.xml", "{{ s }}"}}, {{"s", "<&>"}}, "&lt;&amp;&gt;"),
        ok("no_escape_txt", txt("{{ s }}"), {{"s", "<&>\"'"}}, "<&>\"'"),
        ok("no_escape_js", {{"app.js", "{{ s }}"}}, {{"s", "<&>"}}, "<&>"),
        ok("no_escape_without_dot", {{"xhtml", "{{ s }}"}}, {{"s", "<&>"}}, "<&>"),
        ok("escape_literals_and_numbers", html("{{ '<' }}{{ l }}"), {{"l", {"<"}}}, "&lt;[&quot;&lt;&quot;]"),
        ok("safe", html("{{ s|safe }}|{{ s }}"), {{"s", "<br>"}}, "<br>|&lt;br&gt;"),
        ok("escape_filter_not_twice", html("{{ s|e }}{{ s|escape|escape }}"), {{"s", "<"}}, "&lt;&lt;"),
        ok("concat_escapes_plain_part", html("{{ ('<b>'|safe) ~ s }}"), {{"s", "<"}}, "<b>&lt;"),
        ok("tojson", html("{{ v|tojson }}"), {{"v", {{"a", "</script>"}}}}, "{\"a\":\"\\u003c/script\\u003e\"}"),

        // default and strict undefined.
        ok("default_undefined", txt("{{ missing|default('d') }}"), kNone, "d"),
        ok("default_keeps_falsy", txt("[{{ e|default('d') }}][{{ n|default('d') }}]"), {{"e", ""}, {"n", nullptr}},
           "[][none]"),
        ok("default_boolean", txt("{{ e|default('d', true) }}{{ z|default('z', boolean=true) }}{{ e|d('x', true) }}"),
           {{"e", ""}, {"z", 0}}, "dzx"),
        ok("default_of_attribute", txt("{{ a.b.c|default('deep') }}"), {{"a", {{"b", 1}}}}, "deep"),
        ok("default_then_safe", html("{{ t|default('<small>x</small>')|safe }}{{ u|default('<i>') }}"), kNone,
           "<small>x</small>&lt;i&gt;"),
        err("undefined_variable", txt("a\n{{ missing }}"), kNone, "t.txt line 2: undefined variable \"missing\""),
        err("undefined_attribute", txt("{{ user.name }}"), {{"user", json::object()}},
            "undefined variable \"user.name\""),
        err("undefined_in_concat", txt("{{ 'a' ~ x }}"), kNone, "undefined variable \"x\""),
        err("undefined_in_arithmetic", txt("{{ n + 1 }}"), kNone, "undefined variable \"n\""),
        err("undefined_through_filter", txt("{{ x|upper }}"), kNone, "undefined variable \"x\""),
        err("undefined_item", txt("{{ l[5] }}"), {{"l", {1}}}, "undefined variable \"l[5]\""),
        ok("undefined_is_false", txt("{% if missing %}y{% else %}n{% endif %}{{ missing or 'f' }}{{ not missing }}"),
           kNone, "nftrue"),
        ok("tests", txt("{{ x is defined }} {{ y is not defined }} {{ n is none }} {{ x is none }} "
                        "{{ a.b.c is defined }} {{ s.x is defined }} {{ x is odd }} {{ 6 is divisibleby(3) }}"),
           {{"x", 1}, {"n", nullptr}, {"s", "str"}}, "true true true false false false true true"),

        // Expressions.
        ok("attribute_and_item", txt("{{ a.b }} {{ a['b'] }} {{ l[0] }} {{ l[-1] }} {{ l.1 }} {{ a[k] }}"),
           {{"a", {{"b", "B"}}}, {"l", {1, 2}}, {"k", "b"}}, "B B 1 2 2 B"),
        ok("comparisons", txt("{{ 1 < 2 }} {{ 2 <= 1 }} {{ 'a' < 'b' }} {{ 1 == 1.0 }} {{ x != 'a' }} "
                              "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ l == [1, 2] }} {{ missing == none }}"),
           {{"x", "a"}, {"l", {1, 2}}}, "true false true true false true false true false"),
        ok("and_or_return_operands", txt("{{ a and b }} {{ 0 or 'z' }} {{ '' and 1 }}|{{ not 0 }} {{ not a or b }}"),
           {{"a", "A"}, {"b", "B"}}, "B z |true B"),
        ok("membership", txt("{{ 'a' in 'cat' }} {{ 2 in [1, 2] }} {{ 'k' in m }} {{ 3 not in [1] }} {{ 'x' in m }}"),
           {{"m", {{"k", 0}}}}, "true true true true false"),
        ok("ternary", txt("{{ 'yes' if x else 'no' }} {{ 'yes' if y else 'no' }} {{ ('a' if false) is defined }} "
                          "[{{ 'a' if false }}] {{ ('a' if false)|default('d') }}"),
           {{"x", true}, {"y", false}}, "yes no false [] d"),
        err("ternary_without_else_in_arithmetic", txt("{{ (1 if false) + 1 }}"), kNone,
            "undefined variable \"if-expression without else\""),
        ok("filters_chained", txt("{{ '  Hi  '|trim|upper|replace('I', 'o') }} {{ l|join(', ') }} {{ l|length }} "
                                  "{{ '日本'|length }} {{ l|first }}{{ l|last }} {{ '42'|int + 1 }} {{ 3|string ~ 'x' }}"),
           {{"l", {1, 2, 3}}}, "Ho 1, 2, 3 3 2 13 43 3x"),
        ok("map_literal_inside_tag", txt("{{ {'a': {'b': 1}}['a']['b'] }}{{ '}}' }}{{ \"%}\" }}"), kNone, "1}}%}"),
        // As in Jinja: ~ binds tighter than + and -, unary minus tighter than **.
        ok("precedence", txt("{{ 'a' ~ 2 * 3 }} {{ (1 + 2) ~ 3 }} {{ -2 ** 2 }} {{ not 1 == 2 }} {{ 1 + 2 * 3 ** 2 }}"),
           kNone, "a6 33 4 true 19"),
        err("concat_binds_tighter_than_plus", txt("{{ 1 + 2 ~ 3 }}"), kNone, "cannot apply \"+\" to a number and a string"),

        // Statements.
        ok("set", txt("{% set x = 1 + 2 %}{{ x }}{% set t = 'own' %}{{ t }}"), {{"t", "ctx"}}, "3own"),
        ok("set_block", html("{% set b %}<i>{{ s }}</i>{% endset %}{{ b }}"), {{"s", "<"}}, "<i>&lt;</i>"),
        ok("if_elif_else",
           txt("{% for v in [1, 2, 3] %}{% if v == 1 %}one{% elif v == 2 %}two{% else %}many{% endif %},{% endfor %}"),
           kNone, "one,two,many,"),
        ok("for_loop_vars",
           txt("{% for x in l %}{{ loop.index }}{{ x }}{% if loop.first %}F{% endif %}{% if loop.last %}L{% endif %}"
               "{{ loop.index0 }}{{ loop.revindex }}/{{ loop.length }},{% endfor %}"),
           {{"l", {"a", "b"}}}, "1aF02/2,2bL11/2,"),
        ok("for_else", txt("{% for x in l %}{{ x }}{% else %}empty{% endfor %}"), {{"l", json::array()}}, "empty"),
        ok("for_mapping_and_items", txt("{% for k in m %}{{ k }}{% endfor %} {% for k, v in m|items %}{{ k }}={{ v }};"
                                        "{% endfor %}"),
           {{"m", {{"b", 2}, {"a", 1}}}}, "ab a=1;b=2;"),
        ok("for_nested_and_scoped",
           txt("{% for a in [1, 2] %}{% for b in [3] %}{{ loop.index }}{% endfor %}{{ loop.index }}"
               "{% set inner = a %}{% endfor %}{{ inner is defined }}"),
           kNone, "1112false"),
        err("for_over_undefined", txt("{% for x in items %}{% endfor %}"), kNone, "undefined variable \"items\""),
        err("for_over_number", txt("{% for x in 5 %}{% endfor %}"), kNone, "cannot loop over a number"),

        // Includes share the includer's scope, but their own sets stay local.
        ok("include_shares_context",
           {{"page.html", "{% set id_prefix = 'combined' %}<{% include 'part.html' %}>{{ p is defined }}"},
            {"part.html", "{% set p = id_prefix|default('default') %}{{ p }}Area-{{ title }}"}},
           {{"title", "T&"}}, "<combinedArea-T&amp;>false"),
        ok("include_defaults", {{"page.html", "{% include 'part.html' %}"}, {"part.html", "{{ id_prefix|default('default') }}"}},
           kNone, "default"),
        ok("include_in_loop_sees_loop_var",
           {{"a.txt", "{% for x in [1, 2] %}{% include 'b.txt' %}{% endfor %}"}, {"b.txt", "[{{ x }}]"}}, kNone,
           "[1][2]"),
        ok("include_escaping_by_own_name", {{"a.txt", "{{ s }}{% include 'b.html' %}"}, {"b.html", "{{ s }}"}},
           {{"s", "<"}}, "<&lt;"),
        err("include_missing", {{"a.html", "x\n{% include 'nope.html' %}"}}, kNone,
            "a.html line 2: include of unknown template \"nope.html\""),
        ok("include_ignore_missing", txt("a{% include 'nope.html' ignore missing %}b"), kNone, "ab"),
        err("include_error_names_included", {{"a.txt", "{% include 'b.txt' %}"}, {"b.txt", "\n\n{{ oops }}"}}, kNone,
            "b.txt line 3: undefined variable \"oops\""),
        err("include_cycle", {{"a.txt", "{% include 'b.txt' %}"}, {"b.txt", "{% include 'a.txt' %}"}}, kNone,
            "nested more than 64"),

        // Macros, call and caller.
        ok("macro_defaults_and_keywords",
           txt("{% macro m(a, b='d') %}{{ a }}/{{ b }}{% endmacro %}{{ m(1) }} {{ m(1, 2) }} {{ m(b=3, a=4) }}"), kNone,
           "1/d 1/2 4/3"),
        ok("macro_sees_outer_scope", txt("{% macro m() %}{{ title }}{% endmacro %}{{ m() }}"), {{"title", "T"}}, "T"),
        ok("macro_missing_argument_is_undefined", txt("{% macro m(a) %}{{ a is defined }}{% endmacro %}{{ m() }}"),
           kNone, "false"),
        ok("macro_output_not_escaped_twice", html("{% macro m(x) %}<i>{{ x }}</i>{% endmacro %}{{ m('<') }}"), kNone,
           "<i>&lt;</i>"),
        ok("call_caller",
           html("{% macro card(title, icon='') %}<div>{{ title }}|{{ icon }}|{{ caller() }}</div>{% endmacro %}"
                "{% call card('T') %}<b>{{ body }}</b>{% endcall %}"),
           {{"body", "<x>"}}, "<div>T||<b>&lt;x&gt;</b></div>"),
        ok("call_nested",
           txt("{% macro card(t) %}[{{ t }}:{{ caller() }}]{% endmacro %}"
               "{% macro item(l, is_last=false) %}({{ l }}{{ '.' if is_last }}{{ caller() }}){% endmacro %}"
               "{% call card('A') %}{% call item('x') %}1{% endcall %}{% call item('y', is_last=true) %}2{% endcall %}"
               "{% endcall %}"),
           kNone, "[A:(x1)(y.2)]"),
        ok("caller_with_parameters",
           txt("{% macro each(items) %}{% for i in items %}[{{ caller(i) }}]{% endfor %}{% endmacro %}"
               "{% call(x) each([1, 2]) %}{{ x * 10 }}{% endcall %}"),
           kNone, "[10][20]"),
        ok("macro_from_included_template_usable_there",
           {{"a.txt", "{% include 'lib.txt' %}"}, {"lib.txt", "{% macro m() %}M{% endmacro %}{{ m() }}"}}, kNone, "M"),
        ok("macros_of_an_included_template_are_the_includers",
           {{"a.txt", "{% include 'lib.txt' %}{% call card('A') %}{% call item(x) %}1{% endcall %}{% endcall %}"},
            {"lib.txt", "{% set inner = 'i' %}{% macro card(t) %}[{{ t }}{{ inner }}:{{ caller() }}]{% endmacro %}"
                        "{% macro item(l) %}({{ l }}{{ caller() }}){% endmacro %}"}},
           {{"x", "y"}}, "[Ai:(y1)]"),
        ok("variables_of_an_included_template_stay_there",
           {{"a.txt", "{% include 'lib.txt' %}{{ inner is defined }}"}, {"lib.txt", "{% set inner = 1 %}"}}, kNone,
           "false"),
        err("macro_too_many_arguments", txt("{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}"), kNone,
            "macro \"m\" takes 1 arguments, got 2"),
        err("macro_unknown_keyword", txt("{% macro m(a) %}{% endmacro %}\n{{ m(z=1) }}"), kNone,
            "t.txt line 2: macro \"m\" has no parameter \"z\""),
        err("call_of_undefined", txt("{{ nope() }}"), kNone, "call of undefined macro \"nope\""),
        err("caller_outside_call", txt("{% macro m() %}{{ caller() }}{% endmacro %}{{ m() }}"), kNone,
            "undefined macro \"caller\""),
        err("runaway_recursion", txt("{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}"), kNone, "nested more than 64"),
        err("macro_printed", txt("{% macro m() %}{% endmacro %}{{ m }}"), kNone, "a macro cannot be written out"),

        // Whitespace control, comments, raw, trailing newline.
        ok("strip_block_tags", txt("a  {%- if true -%}  b  {%- endif -%}  c"), kNone, "abc"),
        ok("strip_output_tags", txt("<\n  {{- x -}}\n  >"), {{"x", 1}}, "<1>"),
        ok("strip_one_side_only", txt("a  {{- x }}  b  {{ x -}}  c"), {{"x", 1}}, "a1  b  1c"),
        ok("strip_comment", txt("a \n{#- note -#}\n b"), kNone, "ab"),
        ok("no_strip_by_default", txt("a\n{% if true %}\nb\n{% endif %}\n"), kNone, "a\n\nb\n"),
        ok("comment", txt("a{# anything {{ x }} {% if %} #}b"), kNone, "ab"),
        ok("raw", txt("{% raw %}{{ x }}{% if %}{% endraw %}"), kNone, "{{ x }}{% if %}"),
        ok("raw_strip", txt("a {%- raw -%} {{ x }} {%- endraw -%} b"), kNone, "a{{ x }}b"),
        ok("trailing_newline_dropped", txt("a\n\n"), kNone, "a\n"),

        // Syntax errors with their lines.
        err("unclosed_if", txt("a\n{% if x %}\nb"), kNone,
            "t.txt line 2: syntax error: \"if\" block is never closed (missing \"endif\")"),
        err("stray_end", txt("a\n\n{% endfor %}"), kNone, "t.txt line 3: syntax error: unexpected \"endfor\""),
        err("wrong_end", txt("{% if x %}\n{% endfor %}\n{% endif %}"), kNone,
            "t.txt line 2: syntax error: unexpected \"endfor\" inside the \"if\" block of line 1"),
        err("bad_expression", txt("x\n{{ 1 + }}"), kNone, "t.txt line 2: syntax error: unexpected \"}}\" in expression"),
        err("line_inside_multiline_tag", txt("{{ a +\n\n * }}"), kNone, "t.txt line 3: syntax error"),
        err("unclosed_output_tag", txt("\n{{ x"), kNone, "t.txt line 2: syntax error: tag is not closed"),
        err("unclosed_comment", txt("{# open"), kNone, "line 1: syntax error: comment is not closed"),
        err("unclosed_string", txt("a\n{{ 'abc }}"), kNone, "line 2: syntax error: string is not closed"),
        err("unknown_statement", txt("{% frobnicate %}"), kNone, "unknown statement \"frobnicate\""),
        err("unknown_filter", txt("\n{{ x|nope }}"), kNone, "line 2: syntax error: unknown filter \"nope\""),
        err("unknown_test", txt("{{ x is fancy }}"), kNone, "unknown test \"fancy\""),
        err("call_needs_call", txt("{% call card %}{% endcall %}"), kNone, "\"call\" needs a macro call"),
        err("nested_too_deeply", txt("{{ " + std::string(500, '(') + "1" + std::string(500, ')') + " }}"), kNone,
            "nested too deeply"),
        err("chain_too_long", txt("{{ 1" + [] {
                // A flat chain with no brackets, so it meets the length limit and not the depth
                // limit that the 500 parentheses above run into.
                std::string s;
                for (int i = 0; i < 100000; ++i) s += " ~ 1";
                return s;
            }() + " }}"),
            kNone, "expression is too long"),
        err("number_out_of_range", txt("{{ 1e999 }}"), kNone, "number 1e999 is out of range"),
        err("blocks_nested_too_deeply", txt([] {
                std::string s;
                for (int i = 0; i < 300; ++i) s += "{% if true %}";
                // The closing tags matter: without them the source could be refused as an unclosed
                // block, and the case would no longer test depth.
                for (int i = 0; i < 300; ++i) s += "{% endif %}";
                return s;
            }()),
            kNone, "nested too deeply"),

        // Type errors.
        err("bad_operand_types", txt("{{ 'a' - 1 }}"), kNone, "cannot apply \"-\" to a string and a number"),
        err("division_by_zero", txt("{{ 1 / 0 }}{{ 1 % 0 }}"), kNone, "division by zero"),
        err("bad_comparison", txt("{{ 1 < 'a' }}"), kNone, "cannot compare a number with a string"),
        err("bad_include_name", txt("{% include 5 %}"), kNone, "include needs a template name"),
        err("not_callable", txt("{{ s() }}"), {{"s", "x"}}, "a string cannot be called"),
    };
}

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of `Case`.
// Without it the parameter of a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class TemplateCases : public ::testing::TestWithParam<Case> {};

// Whichever stage fails, its error ends up in `out`, and `c.error` decides which half is checked.
// An error case therefore passes whether the source was refused on adding or on rendering.
TEST_P(TemplateCases, RendersOrFails) {
    const Case& c = GetParam();
    // A new engine for each case: many of them use the name `t.txt`, and a template that should be
    // missing must not be left over from another case.
    TemplateEngine engine;
    Result<void> added;
    for (const auto& [name, src] : c.templates) {
        added = engine.add_template(name, src);
        // Stopping here keeps the error; another turn would overwrite `added` with the outcome of
        // the next source.
        if (!added) break;
    }
    // The error from adding is wrapped in the string result type, so both branches of the
    // conditional have one type. An unclosed `{{` is refused while adding, but `{{ v }}` is
    // accepted without a context, so a missing variable shows up only in `render`.
    Result<std::string> out =
        added ? engine.render(c.templates.front().first, c.context) : Result<std::string>(make_error(added.error()));
    if (c.error) {
        // ASSERT and not EXPECT, because the next line reads `error()` of a failed result. `*out`
        // is evaluated only when rendering succeeded against expectation, so there is a value to
        // print.
        ASSERT_FALSE(out.ok()) << "rendered: " << *out;
        EXPECT_THAT(out.error(), HasSubstr(c.expected));
    } else {
        // The mirror of the branch above: the error is streamed only on failure, and leaving early
        // keeps `*out` from being read when there is no value.
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(*out, c.expected);
    }
}

// Prefix and label combine to names such as `All/TemplateCases.RendersOrFails/escape_html`, which
// `--gtest_filter` accepts to run one case.
INSTANTIATE_TEST_SUITE_P(All, TemplateCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.label; });

// Walks one engine through the life of a name: unknown, added, replaced, then a refused
// replacement. The order matters, since later checks depend on what earlier ones stored.
TEST(TemplateEngine, RegistryOfNames) {
    TemplateEngine engine;
    EXPECT_FALSE(engine.has_template("a.html"));
    auto missing = engine.render("a.html", json::object());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "unknown template \"a.html\"");

    ASSERT_TRUE(engine.add_template("a.html", "one").ok());
    EXPECT_TRUE(engine.has_template("a.html"));
    ASSERT_TRUE(engine.add_template("a.html", "two").ok());
    EXPECT_EQ(*engine.render("a.html", json::object()), "two");

    // A refused source leaves the stored template alone.
    EXPECT_FALSE(engine.add_template("a.html", "{% if %}").ok());
    // `nullptr` becomes a json null, which is accepted as a context here; the array in the last
    // check of this test is refused.
    EXPECT_EQ(*engine.render("a.html", nullptr), "two");
    EXPECT_FALSE(engine.add_template("b.html", "{{").ok());
    EXPECT_FALSE(engine.has_template("b.html"));

    EXPECT_FALSE(engine.render("a.html", json::array()).ok());
}

// The template is added before the move and rendered after it through the new engine, so stored
// templates must not depend on the address of the old one. The moved-from engine is not used
// again.
TEST(TemplateEngine, MovedEngineKeepsTemplates) {
    TemplateEngine a;
    ASSERT_TRUE(a.add_template("x.txt", "{{ v }}").ok());
    TemplateEngine b = std::move(a);
    EXPECT_EQ(*b.render("x.txt", {{"v", 1}}), "1");
}

// A page in the shape of the feedback page: components included under
// their paths, settings-card macros with caller(), an escaped summary.
TEST(TemplateEngine, RendersFromManyThreadsAtOnce) {
    // Shared by all threads. Only `render` runs concurrently; the adds finish before a thread
    // exists, so this test says nothing about adding while rendering.
    TemplateEngine engine;
    // With `id_prefix` set to `combined` by the including page, the div's id becomes
    // `combinedImageUploadArea`; with no such variable it would be `defaultImageUploadArea`.
    ASSERT_TRUE(engine.add_template("components/upload.html",
                                    "{% set id_prefix = id_prefix|default('default') %}"
                                    "<div id=\"{{ id_prefix }}ImageUploadArea\"></div>")
                    .ok());
    // This page includes `components/settings-card.html`, which is added only afterwards. The add
    // must still succeed, so include names have to be looked up when rendering.
    ASSERT_TRUE(engine.add_template("feedback.html",
                                    "<body class=\"layout-{{ layout_mode }}\">"
                                    "{% include 'components/settings-card.html' %}"
                                    "{% set id_prefix = 'combined' %}{% include 'components/upload.html' %}"
                                    "<pre>{{ summary }}</pre>"
                                    "{% for i in items %}{{ i }}{% if not loop.last %},{% endif %}{% endfor %}"
                                    "</body>")
                    .ok());
    // The call leaves `icon` at its default and passes `card_id`, so the `if` writes the id
    // attribute with `c`. The block body, with the summary in it, is what `caller()` writes.
    ASSERT_TRUE(engine.add_template("components/settings-card.html",
                                    "{% macro settings_card(title, icon='', card_id='') %}"
                                    "<div class=\"settings-card\"{% if card_id %} id=\"{{ card_id }}\"{% endif %}>"
                                    "{{ title }}:{{ caller() }}</div>{% endmacro %}"
                                    "{% call settings_card('S', card_id='c') %}<i>{{ summary }}</i>{% endcall %}")
                    .ok());

    const int kThreads = 8;
    const int kRounds = 200;
    std::vector<std::thread> threads;
    // One counter for each thread. Writes to different elements of a `std::vector<int>` do not
    // race, so no lock is needed; a `std::vector<bool>` would not allow this.
    std::vector<int> bad(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it. The rest is captured by
        // reference and has to outlive the threads, which the joins below ensure.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Thread and round numbers go into the values, so output mixed up between two
                // renders would differ from `want`.
                json ctx = {{"layout_mode", "combined-vertical"},
                            {"summary", "<b>" + std::to_string(t) + "</b>"},
                            {"items", {t, r}}};
                auto out = engine.render("feedback.html", ctx);
                // For thread 3 the context holds `<b>3</b>` and the page must show
                // `&lt;b&gt;3&lt;/b&gt;`. One of its two places is reached through `caller()`,
                // where a second escaping would show.
                const std::string summary = "&lt;b&gt;" + std::to_string(t) + "&lt;/b&gt;";
                // For t = 3 and r = 7 this ends in `3,7</body>`: the template's loop writes a
                // comma after an item unless it is the last.
                std::string want = "<body class=\"layout-combined-vertical\">"
                                   "<div class=\"settings-card\" id=\"c\">S:<i>" + summary + "</i></div>"
                                   "<div id=\"combinedImageUploadArea\"></div>"
                                   "<pre>" + summary + "</pre>" + std::to_string(t) +
                                   "," + std::to_string(r) + "</body>";
                // Counts instead of asserting, because a fatal assertion in here would only leave
                // the lambda. `ok()` comes first so that `*out` is read only when there is a
                // value.
                if (!out.ok() || *out != want) ++bad[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace tovik::web
