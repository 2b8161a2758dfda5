/*
 * Walks a cursor forward over one template's tokens and builds the tree of nodes from them.
 * parse_body gathers nodes until it meets an end word, which it leaves current for the statement
 * method that called it; that method consumes the word and its "%}". Expressions descend from the
 * conditional to the primary, a method for each binding strength taking its operands from the next
 * tighter one. Blocks and expressions share one depth count, while the term count restarts with
 * each tag. An error throws at once, so the caller gets a whole tree or none.
 */
#include "template/parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "template/common.h"
#include "template/filters.h"

namespace tovik::web::templating {

namespace {

// Nesting of blocks within one template and of sub-expressions within one
// expression; keeps the recursive parser and renderer off the stack's end.
constexpr int kMaxParseDepth = 100;
// Operands, attribute lookups, calls and filters within one tag; bounds the
// depth of left-leaning chains such as a ~ b ~ c ~ ... as well.
constexpr int kMaxTagTerms = 2000;

// Words that close or divide a block and so cannot start a statement. parse_body looks here after
// its own `ends`, which turns a stray one into an error about the open block instead of "unknown
// statement".
const std::initializer_list<std::string_view> kEndWords = {
    "elif", "else", "endif", "endfor", "endmacro", "endcall", "endset", "endraw"};

bool contains(std::initializer_list<std::string_view> list, std::string_view s) {
    for (auto x : list)
        if (x == s) return true;
    return false;
}

// The token vector is not changed after construction, so references taken from cur() stay valid
// while the cursor moves. `name_` only refers to the caller's string, which must outlive the
// parser; in parse() the parser is a temporary, so it does.
class Parser {
public:
    Parser(std::vector<Token> toks, const std::string& name) : t_(std::move(toks)), name_(name) {}

    Body parse_template() {
        // With no end words parse_body can return only at Eof; every other way out of it is an
        // error.
        Body body = parse_body({}, "", "", 0);
        if (cur().type != Tok::Eof) fail(cur().line, "unexpected " + describe(cur()));
        return body;
    }

private:
    std::vector<Token> t_;
    // Index of the current token. It needs a list that is not empty, which the closing Eof of
    // `lex` guarantees.
    size_t p_ = 0;
    const std::string& name_;
    // Changed by DepthGuard alone. An expression inside ten nested blocks has ten levels fewer
    // left than one at the top of the template.
    int depth_ = 0;
    int terms_ = 0;  // in the current tag

    // The count never falls within a tag, so the items of a flat list add up just as a chain does.
    // It is needed beside the depth limit because an operator loop goes no deeper while parsing,
    // yet builds a tree as deep as the chain is long.
    void count_term(int line) {
        if (++terms_ > kMaxTagTerms) fail(line, "expression is too long");
    }

    // Holds one level for the life of a scope, so blocks that follow each other do not add up. A
    // pair of parentheses costs two levels, one in parse_expr and one in parse_unary: at the top
    // of a template the body takes 1 and the outermost expression 2, so 48 nested pairs reach 99
    // and pass, and a 49th would need 101 and fails.
    struct DepthGuard {
        Parser& p;
        DepthGuard(Parser& p, int line) : p(p) {
            if (++p.depth_ > kMaxParseDepth) p.fail(line, "nested too deeply");
        }
        ~DepthGuard() { --p.depth_; }
    };

    [[noreturn]] void fail(int line, const std::string& msg) { fail_at(name_, line, "syntax error: " + msg); }

    const Token& cur() const { return t_[p_]; }
    // Looks ahead without moving; past the end it gives the last token, so callers need no bounds
    // check.
    const Token& peek(size_t n = 1) const { return t_[std::min(p_ + n, t_.size() - 1)]; }
    // Stays on the last token once there, so a loop that runs into the end keeps seeing Eof
    // instead of reading past the vector.
    void next() {
        if (p_ + 1 < t_.size()) ++p_;
    }
    bool is_op(std::string_view s) const { return cur().type == Tok::Op && cur().text == s; }
    bool is_name(std::string_view s) const { return cur().type == Tok::Name && cur().text == s; }
    // The skip methods consume a token only when it matches and report whether they did, which
    // suits optional parts; the expect methods fail instead.
    bool skip_op(std::string_view s) {
        if (!is_op(s)) return false;
        next();
        return true;
    }
    bool skip_name(std::string_view s) {
        if (!is_name(s)) return false;
        next();
        return true;
    }
    void expect_op(std::string_view s) {
        if (!skip_op(s)) fail(cur().line, "expected " + in_quotes(s) + ", found " + describe(cur()));
    }
    std::string expect_name(std::string_view what) {
        if (cur().type != Tok::Name) fail(cur().line, "expected " + std::string(what) + ", found " + describe(cur()));
        std::string n = cur().text;
        next();
        return n;
    }
    void expect_block_end() {
        if (cur().type != Tok::BlockEnd) fail(cur().line, "expected \"%}\", found " + describe(cur()));
        next();
    }

    // Statements up to one of `ends` (left as the current token, after its
    // "{%"), or to the end of the template when `ends` is empty.
    Body parse_body(std::initializer_list<std::string_view> ends, std::string_view opener,
                    std::string_view closer, int opener_line) {
        DepthGuard guard(*this, cur().line);
        Body body;
        for (;;) {
            const Token& t = cur();
            switch (t.type) {
                case Tok::Eof:
                    // Reaching the end inside a block is reported at the line of the opening tag,
                    // since the last line of the template would not show which block is open.
                    if (ends.size() != 0)
                        fail(opener_line, in_quotes(opener) + " block is never closed (missing " + in_quotes(closer) + ")");
                    return body;
                case Tok::Text:
                    body.push_back(std::make_unique<TextN>(t.line, t.text));
                    next();
                    break;
                case Tok::VarBegin: {
                    int line = t.line;
                    // Starting afresh here and at each block tag makes the limit one per tag
                    // rather than one per template.
                    terms_ = 0;
                    next();
                    ExprP e = parse_expr();
                    if (cur().type != Tok::VarEnd) fail(cur().line, "expected \"}}\", found " + describe(cur()));
                    next();
                    body.push_back(std::make_unique<OutputN>(line, std::move(e)));
                    break;
                }
                case Tok::BlockBegin: {
                    next();
                    const Token& kw = cur();
                    if (kw.type != Tok::Name) fail(kw.line, "expected a statement name, found " + describe(kw));
                    // The end word stays current because parse_if and parse_for must see which of
                    // several words stopped the body. This test has to come before the one on
                    // kEndWords, which contains the same words.
                    if (contains(ends, kw.text)) return body;
                    if (contains(kEndWords, kw.text)) {
                        // At the top level there is no opener to name. Otherwise the message
                        // points at the likely mistake: for an `endif` met inside an open `for`,
                        // it says the word is unexpected inside the "for" block and asks whether
                        // "endfor" is missing.
                        if (ends.size() == 0) fail(kw.line, "unexpected " + in_quotes(kw.text));
                        fail(kw.line, "unexpected " + in_quotes(kw.text) + " inside the " + in_quotes(opener) +
                                          " block of line " + std::to_string(opener_line) + " (missing " +
                                          in_quotes(closer) + "?)");
                    }
                    terms_ = 0;
                    body.push_back(parse_statement());
                    break;
                }
                default: fail(t.line, "unexpected " + describe(t));
            }
        }
    }

    // Entered with the statement's name current. The name is consumed here, so the methods below
    // start on what follows it and get its line for their node.
    NodeP parse_statement() {
        const Token kw = cur();
        next();
        if (kw.text == "if") return parse_if(kw.line);
        if (kw.text == "for") return parse_for(kw.line);
        if (kw.text == "set") return parse_set(kw.line);
        if (kw.text == "include") return parse_include(kw.line);
        if (kw.text == "macro") return parse_macro(kw.line);
        if (kw.text == "call") return parse_call_block(kw.line);
        fail(kw.line, "unknown statement " + in_quotes(kw.text));
    }

    // Each turn parses the body belonging to `cond` and stores both as a branch; `elif` refills
    // `cond` and goes round again. Branches thus lie side by side in one node, and a long `elif`
    // chain does not use up nesting depth.
    NodeP parse_if(int line) {
        auto n = std::make_unique<IfN>(line);
        ExprP cond = parse_expr();
        expect_block_end();
        for (;;) {
            Body body = parse_body({"elif", "else", "endif"}, "if", "endif", line);
            n->branches.emplace_back(std::move(cond), std::move(body));
            if (skip_name("elif")) {
                cond = parse_expr();
                expect_block_end();
                continue;
            }
            if (skip_name("else")) {
                expect_block_end();
                // Only `endif` is accepted from here on, so an `elif` or a second `else` after
                // `else` is reported by parse_body as unexpected.
                n->otherwise = parse_body({"endif"}, "if", "endif", line);
            }
            // No check is needed: the body can only have stopped at `endif` once the other two
            // words are dealt with.
            next();  // endif
            expect_block_end();
            return n;
        }
    }

    NodeP parse_for(int line) {
        auto n = std::make_unique<ForN>(line);
        do {
            n->targets.push_back(expect_name("a loop variable"));
        } while (skip_op(","));
        if (!skip_name("in")) fail(cur().line, "expected \"in\", found " + describe(cur()));
        // Parsed from the `or` level, not as a full expression, so an `if` after the sequence is
        // not taken as a conditional and ends in a "%}" error. A conditional sequence has to stand
        // in parentheses.
        n->iter = parse_or();
        expect_block_end();
        n->body = parse_body({"else", "endfor"}, "for", "endfor", line);
        if (skip_name("else")) {
            expect_block_end();
            n->otherwise = parse_body({"endfor"}, "for", "endfor", line);
        }
        next();  // endfor
        expect_block_end();
        return n;
    }

    // The token after the name decides the form: "=" takes a value from the same tag, while an
    // immediate "%}" makes the rendered text up to `endset` the value.
    NodeP parse_set(int line) {
        std::string name = expect_name("a variable name");
        if (skip_op("=")) {
            ExprP e = parse_expr();
            expect_block_end();
            return std::make_unique<SetN>(line, std::move(name), std::move(e));
        }
        if (cur().type != Tok::BlockEnd) fail(cur().line, "expected \"=\", found " + describe(cur()));
        next();
        auto n = std::make_unique<SetBlockN>(line, std::move(name));
        n->body = parse_body({"endset"}, "set", "endset", line);
        next();
        expect_block_end();
        return n;
    }

    // The name is a full expression, so it can be computed during the render. The words after it
    // are plain names, which cannot continue an expression, so parse_expr stops in front of them.
    NodeP parse_include(int line) {
        auto n = std::make_unique<IncludeN>(line, parse_expr());
        if (skip_name("ignore")) {
            if (!skip_name("missing")) fail(cur().line, "expected \"missing\", found " + describe(cur()));
            n->ignore_missing = true;
        }
        // Accepted but not recorded: the node is the same with or without these words.
        if (skip_name("with")) {
            if (!skip_name("context")) fail(cur().line, "expected \"context\", found " + describe(cur()));
        }
        expect_block_end();
        return n;
    }

    // Fills `params` and `defaults` in step, with a null default for a parameter that has none;
    // the renderer indexes both with the same number, so they must stay equally long. A comma
    // before the closing parenthesis is allowed, and a parameter without a default may follow one
    // that has it.
    void parse_params(MacroDef& def) {
        expect_op("(");
        while (!is_op(")")) {
            std::string p = expect_name("a parameter name");
            for (auto& q : def.params)
                if (q == p) fail(cur().line, "parameter " + in_quotes(p) + " is given twice");
            def.params.push_back(std::move(p));
            def.defaults.push_back(skip_op("=") ? parse_expr() : nullptr);
            if (!skip_op(",")) break;
        }
        expect_op(")");
    }

    NodeP parse_macro(int line) {
        auto n = std::make_unique<MacroN>(line);
        n->def.line = line;
        n->def.name = expect_name("a macro name");
        parse_params(n->def);
        expect_block_end();
        n->def.body = parse_body({"endmacro"}, "macro", "endmacro", line);
        next();
        expect_block_end();
        return n;
    }

    // Turns the block's body into a macro definition named `caller` and keeps it beside the call
    // that will receive it.
    NodeP parse_call_block(int line) {
        auto n = std::make_unique<CallBlockN>(line);
        n->caller.name = "caller";
        n->caller.line = line;
        // A parenthesis directly after `call` always opens the parameters of the body, as in
        // `call(row) table(rows)`; it never starts the call expression.
        if (is_op("(")) parse_params(n->caller);
        ExprP e = parse_expr();
        // The kind must be checked before the cast below, which is unchecked. A filtered call such
        // as `m(x)|f` is a filter node at its root and is refused here.
        if (e->k != Expr::K::Call) fail(line, "\"call\" needs a macro call such as name(...)");
        n->call.reset(static_cast<CallE*>(e.release()));
        expect_block_end();
        n->caller.body = parse_body({"endcall"}, "call", "endcall", line);
        next();
        expect_block_end();
        return n;
    }

    // Expressions, loosest binding first.
    ExprP parse_expr() {
        DepthGuard guard(*this, cur().line);
        ExprP e = parse_or();
        // `a if p else b if q else c` groups as `a if p else (b if q else c)`, since the `else`
        // part is parsed by recursion. The loop goes round again only after a conditional without
        // `else`, where `otherwise` stays null.
        while (is_name("if")) {
            int line = cur().line;
            next();
            ExprP cond = parse_or();
            ExprP otherwise = skip_name("else") ? parse_expr() : nullptr;
            e = std::make_unique<CondE>(line, std::move(e), std::move(cond), std::move(otherwise));
        }
        return e;
    }

    ExprP parse_or() {
        ExprP e = parse_and();
        // Folding in a loop makes the operator group to the left: `a or b or c` becomes `(a or b)
        // or c`. The other binary levels below work the same way.
        while (is_name("or")) {
            int line = cur().line;
            next();
            e = std::make_unique<BinaryE>(Expr::K::Or, line, "or", std::move(e), parse_and());
        }
        return e;
    }

    ExprP parse_and() {
        ExprP e = parse_not();
        while (is_name("and")) {
            int line = cur().line;
            next();
            e = std::make_unique<BinaryE>(Expr::K::And, line, "and", std::move(e), parse_not());
        }
        return e;
    }

    ExprP parse_not() {
        if (is_name("not")) {
            // `not` recurses into itself instead of looping, so a run of them has to be counted as
            // depth. As it sits above comparison, `not a in b` means `not (a in b)`.
            DepthGuard guard(*this, cur().line);
            int line = cur().line;
            next();
            return std::make_unique<UnaryE>(Expr::K::Not, line, parse_not());
        }
        return parse_compare();
    }

    // Gathers a whole chain into one node: `a < b < c` keeps `a` as the first operand and two
    // operator and operand pairs in `rest`. Without an operator the operand is returned as it is,
    // with no node around it.
    ExprP parse_compare() {
        ExprP first = parse_math1();
        std::unique_ptr<CompareE> cmp;
        for (;;) {
            std::string op;
            if (cur().type == Tok::Op &&
                (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == ">" ||
                 cur().text == "<=" || cur().text == ">=")) {
                op = cur().text;
                next();
            } else if (is_name("in")) {
                op = "in";
                next();
            } else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
                // Two tokens make up this operator. The lookahead is needed because `not` alone
                // after an operand is no comparison and must be left in place.
                op = "not in";
                next();
                next();
            } else {
                break;
            }
            if (!cmp) {
                // Read before the move on the next line empties `first`.
                int line = first->line;
                cmp = std::make_unique<CompareE>(line, std::move(first));
            }
            cmp->rest.emplace_back(std::move(op), parse_math1());
        }
        if (cmp) return cmp;
        return first;
    }

    ExprP parse_math1() {
        ExprP e = parse_concat();
        while (is_op("+") || is_op("-")) {
            int line = cur().line;
            std::string op = cur().text;
            next();
            e = std::make_unique<BinaryE>(Expr::K::Arith, line, op, std::move(e), parse_concat());
        }
        return e;
    }

    // "~" binds tighter than "+" and "-" but looser than "*": `1 + 2 ~ 3` groups as `1 + (2 ~ 3)`,
    // and `a ~ 2 * 3` as `a ~ (2 * 3)`.
    ExprP parse_concat() {
        ExprP e = parse_math2();
        while (is_op("~")) {
            int line = cur().line;
            next();
            e = std::make_unique<BinaryE>(Expr::K::Concat, line, "~", std::move(e), parse_math2());
        }
        return e;
    }

    ExprP parse_math2() {
        ExprP e = parse_pow();
        while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
            int line = cur().line;
            std::string op = cur().text;
            next();
            e = std::make_unique<BinaryE>(Expr::K::Arith, line, op, std::move(e), parse_pow());
        }
        return e;
    }

    // Powers group to the left, so `2 ** 3 ** 2` is `(2 ** 3) ** 2`, which is 64. The sign belongs
    // to the operand: `-2 ** 2` is `(-2) ** 2`, which is 4.
    ExprP parse_pow() {
        ExprP e = parse_unary(true);
        while (is_op("**")) {
            int line = cur().line;
            next();
            e = std::make_unique<BinaryE>(Expr::K::Arith, line, "**", std::move(e), parse_unary(true));
        }
        return e;
    }

    // `with_filter` is false for the operand of a sign, so that filters apply to the signed value:
    // `-x|f` is `f(-x)`. Attributes, items and calls bind tighter than the sign, so `-a.b` is
    // `-(a.b)`.
    ExprP parse_unary(bool with_filter) {
        DepthGuard guard(*this, cur().line);
        int line = cur().line;
        ExprP e;
        if (skip_op("-")) {
            e = std::make_unique<UnaryE>(Expr::K::Neg, line, parse_unary(false));
        } else if (skip_op("+")) {
            e = std::make_unique<UnaryE>(Expr::K::Pos, line, parse_unary(false));
        } else {
            e = parse_primary();
        }
        e = parse_postfix(std::move(e));
        if (with_filter) e = parse_filters(std::move(e));
        return e;
    }

    ExprP parse_primary() {
        const Token t = cur();
        count_term(t.line);
        switch (t.type) {
            case Tok::Name:
                next();
                if (t.text == "true" || t.text == "True") return std::make_unique<LitE>(t.line, true);
                if (t.text == "false" || t.text == "False") return std::make_unique<LitE>(t.line, false);
                if (t.text == "none" || t.text == "None") return std::make_unique<LitE>(t.line, nullptr);
                return std::make_unique<VarE>(t.line, t.text);
            case Tok::String: {
                std::string s;
                while (cur().type == Tok::String) {  // adjacent literals join
                    s += cur().text;
                    next();
                }
                return std::make_unique<LitE>(t.line, std::move(s));
            }
            case Tok::Int:
            case Tok::Float: {
                next();
                const char* b = t.text.data();
                const char* e = b + t.text.size();
                std::int64_t i = 0;
                // An integer too large for 64 bits is read again as floating point rather than
                // refused: 9223372036854775807 stays an integer, 9223372036854775808 becomes a
                // float.
                if (t.type == Tok::Int && std::from_chars(b, e, i).ec == std::errc())
                    return std::make_unique<LitE>(t.line, i);
                double d = 0;
                if (std::from_chars(b, e, d).ec != std::errc()) fail(t.line, "number " + t.text + " is out of range");
                return std::make_unique<LitE>(t.line, d);
            }
            case Tok::Op:
                if (t.text == "(") {
                    next();
                    // The inner expression comes back without a node for the parentheses. There
                    // are no tuples, so a comma here is an error.
                    ExprP e = parse_expr();
                    expect_op(")");
                    return e;
                }
                if (t.text == "[") {
                    next();
                    auto l = std::make_unique<ListE>(t.line);
                    // Testing for the bracket at the top of each turn allows both `[]` and a
                    // trailing comma, as in `[1, 2,]`. Maps, parameters and arguments use the same
                    // loop.
                    while (!is_op("]")) {
                        l->items.push_back(parse_expr());
                        if (!skip_op(",")) break;
                    }
                    expect_op("]");
                    return l;
                }
                if (t.text == "{") {
                    next();
                    auto d = std::make_unique<DictE>(t.line);
                    while (!is_op("}")) {
                        // A key may be any expression here; that it is a string is checked when
                        // the map is evaluated.
                        ExprP k = parse_expr();
                        expect_op(":");
                        d->items.emplace_back(std::move(k), parse_expr());
                        if (!skip_op(",")) break;
                    }
                    expect_op("}");
                    return d;
                }
                break;
            default: break;
        }
        fail(t.line, "unexpected " + describe(t) + " in expression");
    }

    // Wraps `e` once for each step, so `a.b[0](x)` becomes a call of an item of an attribute. A
    // term is counted before each step, which keeps long chains within the limit.
    ExprP parse_postfix(ExprP e) {
        for (;;) {
            int line = cur().line;
            if (is_op(".") || is_op("[") || is_op("(")) count_term(line);
            if (skip_op(".")) {
                if (cur().type == Tok::Int) {  // a.0 is a[0]
                    ExprP key = parse_primary();
                    e = std::make_unique<ItemE>(line, std::move(e), std::move(key));
                } else {
                    e = std::make_unique<AttrE>(line, std::move(e), expect_name("an attribute name"));
                }
            } else if (skip_op("[")) {
                ExprP key = parse_expr();
                expect_op("]");
                e = std::make_unique<ItemE>(line, std::move(e), std::move(key));
            } else if (is_op("(")) {
                e = std::make_unique<CallE>(line, std::move(e), parse_args());
            } else {
                return e;
            }
        }
    }

    // Runs after parse_postfix and belongs to a single operand, so `a * b|f` is `a * f(b)` and `a
    // + b is t` is `a + (b is t)`. Several filters nest from the left: `x|f|g` is `g(f(x))`.
    ExprP parse_filters(ExprP e) {
        for (;;) {
            int line = cur().line;
            if (is_op("|") || is_name("is") || is_op("(")) count_term(line);
            if (skip_op("|")) {
                std::string name = expect_name("a filter name");
                // Checked while parsing, so an unknown filter is an error even in a branch that is
                // never rendered.
                if (!is_filter(name)) fail(line, "unknown filter " + in_quotes(name));
                Args args;
                if (is_op("(")) args = parse_args();
                e = std::make_unique<FilterE>(line, std::move(e), std::move(name), std::move(args));
            } else if (skip_name("is")) {
                // The negation is kept as a flag of the test, not as a separate `not` node.
                bool negated = skip_name("not");
                std::string name;
                if (cur().type != Tok::Name) fail(cur().line, "expected a test name, found " + describe(cur()));
                name = cur().text;
                next();
                if (!is_test(name)) fail(line, "unknown test " + in_quotes(name));
                Args args;
                if (is_op("(")) args = parse_args();
                e = std::make_unique<TestE>(line, std::move(e), std::move(name), negated, std::move(args));
            } else if (is_op("(")) {
                // parse_postfix has taken the calls on the bare operand, so a parenthesis here
                // calls the result of a filter or test.
                e = std::make_unique<CallE>(line, std::move(e), parse_args());
            } else {
                return e;
            }
        }
    }

    Args parse_args() {
        Args a;
        expect_op("(");
        while (!is_op(")")) {
            // A name alone could also begin a positional expression; only the "=" behind it makes
            // it a keyword.
            if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
                std::string k = cur().text;
                next();
                next();
                a.kw.emplace_back(std::move(k), parse_expr());
            } else {
                // Repeated keywords are not looked for here; for macro calls eval_call refuses
                // them while binding.
                if (!a.kw.empty()) fail(cur().line, "positional argument after keyword argument");
                a.pos.push_back(parse_expr());
            }
            if (!skip_op(",")) break;
        }
        expect_op(")");
        return a;
    }
};

}  // namespace

Body parse(std::vector<Token> tokens, const std::string& name) {
    return Parser(std::move(tokens), name).parse_template();
}

}  // namespace tovik::web::templating
