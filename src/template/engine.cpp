// Jinja-style templates: a lexer that splits a source into text and tag
// tokens, a recursive-descent parser that builds a tree per template, and a
// tree-walking renderer. Inside this file faults travel as `EngineError`
// exceptions; the public functions turn them into `Result` values.
#include "template/engine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace tovik::web {

namespace {

using json = nlohmann::json;

// Nesting of blocks within one template and of sub-expressions within one
// expression; keeps the recursive parser and renderer off the stack's end.
constexpr int kMaxParseDepth = 100;
// Operands, attribute lookups, calls and filters within one tag; bounds the
// depth of left-leaning chains such as a ~ b ~ c ~ ... as well.
constexpr int kMaxTagTerms = 2000;

struct EngineError {
    std::string message;
};

std::string in_quotes(std::string_view s) {
    std::string out = "\"";
    out += s;
    out += '"';
    return out;
}

[[noreturn]] void fail_at(const std::string& tmpl, int line, const std::string& message) {
    throw EngineError{tmpl + " line " + std::to_string(line) + ": " + message};
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void rstrip(std::string& s) {
    while (!s.empty() && is_space(s.back())) s.pop_back();
}

void lstrip(std::string& s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    s.erase(0, i);
}

// ---------------------------------------------------------------- lexer

enum class Tok { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
    Tok type;
    std::string text;
    int line;
};

std::string describe(const Token& t) {
    switch (t.type) {
        case Tok::Text: return "text";
        case Tok::VarBegin: return "\"{{\"";
        case Tok::VarEnd: return "\"}}\"";
        case Tok::BlockBegin: return "\"{%\"";
        case Tok::BlockEnd: return "\"%}\"";
        case Tok::Name: return in_quotes(t.text);
        case Tok::String: return "string " + in_quotes(t.text);
        case Tok::Int:
        case Tok::Float: return "number " + t.text;
        case Tok::Op: return in_quotes(t.text);
        case Tok::Eof: return "end of template";
    }
    return "token";
}

class Lexer {
public:
    Lexer(std::string_view src, const std::string& name) : s_(src), name_(name) {}

    std::vector<Token> run() {
        while (pos_ < s_.size()) {
            size_t p = find_tag_start(pos_);
            emit_text(p);
            if (p == std::string_view::npos) break;
            lex_tag(p);
        }
        out_.push_back({Tok::Eof, "", line_});
        return std::move(out_);
    }

private:
    std::string_view s_;
    const std::string& name_;
    size_t pos_ = 0;
    int line_ = 1;
    bool lstrip_next_ = false;
    std::vector<Token> out_;

    [[noreturn]] void fail(int line, const std::string& msg) {
        fail_at(name_, line, "syntax error: " + msg);
    }

    char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

    void advance_to(size_t p) {
        for (size_t i = pos_; i < p; ++i)
            if (s_[i] == '\n') ++line_;
        pos_ = p;
    }

    size_t find_tag_start(size_t from) const {
        for (size_t p = s_.find('{', from); p != std::string_view::npos; p = s_.find('{', p + 1)) {
            char c = at(p + 1);
            if (c == '{' || c == '%' || c == '#') return p;
        }
        return std::string_view::npos;
    }

    // Text from the current position up to `end` (npos: to the end).
    void emit_text(size_t end) {
        if (end == std::string_view::npos) end = s_.size();
        std::string text(s_.substr(pos_, end - pos_));
        int line = line_;
        advance_to(end);
        if (lstrip_next_) lstrip(text);
        lstrip_next_ = false;
        if (!text.empty()) out_.push_back({Tok::Text, std::move(text), line});
    }

    void strip_previous_text() {
        if (out_.empty() || out_.back().type != Tok::Text) return;
        rstrip(out_.back().text);
        if (out_.back().text.empty()) out_.pop_back();
    }

    size_t skip_spaces(size_t i) const {
        while (i < s_.size() && is_space(s_[i])) ++i;
        return i;
    }

    // `{%[-+] word [-]%}` at `p`: position after the tag, or npos.
    size_t match_simple_block(size_t p, std::string_view word, bool& strip_before, bool& strip_after) const {
        if (at(p) != '{' || at(p + 1) != '%') return std::string_view::npos;
        size_t i = p + 2;
        strip_before = at(i) == '-';
        if (at(i) == '-' || at(i) == '+') ++i;
        i = skip_spaces(i);
        if (s_.substr(i, word.size()) != word) return std::string_view::npos;
        i = skip_spaces(i + word.size());
        strip_after = at(i) == '-';
        if (strip_after) ++i;
        if (at(i) != '%' || at(i + 1) != '}') return std::string_view::npos;
        return i + 2;
    }

    void lex_tag(size_t p) {
        advance_to(p);
        const int tag_line = line_;
        const char kind = s_[p + 1];
        size_t q = p + 2;
        bool strip_before = false;
        if (at(q) == '-') {
            strip_before = true;
            ++q;
        } else if (at(q) == '+') {
            ++q;
        }

        if (kind == '#') {
            size_t end = s_.find("#}", q);
            if (end == std::string_view::npos) fail(tag_line, "comment is not closed (missing \"#}\")");
            if (strip_before) strip_previous_text();
            bool strip_after = end > q && s_[end - 1] == '-';
            advance_to(end + 2);
            lstrip_next_ = strip_after;
            return;
        }

        if (kind == '%') {
            bool raw_sb = false, raw_sa = false;
            size_t content = match_simple_block(p, "raw", raw_sb, raw_sa);
            if (content != std::string_view::npos) {
                lex_raw(tag_line, content, raw_sb, raw_sa);
                return;
            }
        }

        if (strip_before) strip_previous_text();
        out_.push_back({kind == '{' ? Tok::VarBegin : Tok::BlockBegin, "", tag_line});
        advance_to(q);
        lex_inside(kind == '{' ? '}' : '%', tag_line);
    }

    void lex_raw(int tag_line, size_t content, bool strip_before, bool strip_after) {
        if (strip_before) strip_previous_text();
        for (size_t r = s_.find("{%", content); r != std::string_view::npos; r = s_.find("{%", r + 1)) {
            bool end_sb = false, end_sa = false;
            size_t after = match_simple_block(r, "endraw", end_sb, end_sa);
            if (after == std::string_view::npos) continue;
            std::string text(s_.substr(content, r - content));
            if (strip_after) lstrip(text);
            if (end_sb) rstrip(text);
            advance_to(content);
            int line = line_;
            advance_to(after);
            if (!text.empty()) out_.push_back({Tok::Text, std::move(text), line});
            lstrip_next_ = end_sa;
            return;
        }
        fail(tag_line, "\"raw\" block is never closed (missing \"endraw\")");
    }

    void lex_inside(char closing, int tag_line) {
        int depth = 0;  // open brackets: a "}}" inside a map literal is no tag end
        for (;;) {
            advance_to(skip_spaces(pos_));
            if (pos_ >= s_.size())
                fail(tag_line, closing == '}' ? "tag is not closed (missing \"}}\")"
                                              : "tag is not closed (missing \"%}\")");
            const char c = s_[pos_];
            const int line = line_;
            if (depth == 0) {
                bool dash = (c == '-' || (c == '+' && closing == '%'));
                size_t e = dash ? pos_ + 1 : pos_;
                if (at(e) == closing && at(e + 1) == '}') {
                    out_.push_back({closing == '}' ? Tok::VarEnd : Tok::BlockEnd, "", line});
                    advance_to(e + 2);
                    lstrip_next_ = c == '-';
                    return;
                }
            }
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                size_t e = pos_;
                while (e < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[e])) || s_[e] == '_')) ++e;
                out_.push_back({Tok::Name, std::string(s_.substr(pos_, e - pos_)), line});
                advance_to(e);
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                lex_number(line);
            } else if (c == '"' || c == '\'') {
                lex_string(line);
            } else {
                static constexpr std::string_view two[] = {"==", "!=", "<=", ">=", "//", "**"};
                std::string_view op;
                for (auto t : two)
                    if (s_.substr(pos_, 2) == t) op = t;
                if (op.empty()) {
                    if (std::string_view("+-*/%~|.,:()[]{}=<>").find(c) == std::string_view::npos) {
                        std::string shown(1, c);
                        if (static_cast<unsigned char>(c) >= 0x80) shown = "non-ASCII character";
                        fail(line, "unexpected character " + in_quotes(shown) + " in tag");
                    }
                    op = s_.substr(pos_, 1);
                }
                if (op == "(" || op == "[" || op == "{") ++depth;
                if ((op == ")" || op == "]" || op == "}") && depth > 0) --depth;
                out_.push_back({Tok::Op, std::string(op), line});
                advance_to(pos_ + op.size());
            }
        }
    }

    void lex_number(int line) {
        size_t e = pos_;
        auto digits = [&] {
            while (e < s_.size() && std::isdigit(static_cast<unsigned char>(s_[e]))) ++e;
        };
        digits();
        bool is_float = false;
        if (at(e) == '.' && std::isdigit(static_cast<unsigned char>(at(e + 1)))) {
            is_float = true;
            ++e;
            digits();
        }
        if (at(e) == 'e' || at(e) == 'E') {
            size_t x = e + 1;
            if (at(x) == '+' || at(x) == '-') ++x;
            if (std::isdigit(static_cast<unsigned char>(at(x)))) {
                is_float = true;
                e = x;
                digits();
            }
        }
        out_.push_back({is_float ? Tok::Float : Tok::Int, std::string(s_.substr(pos_, e - pos_)), line});
        advance_to(e);
    }

    void lex_string(int line) {
        const char q = s_[pos_];
        std::string value;
        size_t i = pos_ + 1;
        for (;;) {
            if (i >= s_.size()) fail(line, "string is not closed");
            char c = s_[i];
            if (c == q) break;
            if (c == '\\' && i + 1 < s_.size()) {
                char n = s_[i + 1];
                switch (n) {
                    case 'n': value += '\n'; break;
                    case 't': value += '\t'; break;
                    case 'r': value += '\r'; break;
                    case '\\': value += '\\'; break;
                    case '\'': value += '\''; break;
                    case '"': value += '"'; break;
                    default: value += '\\'; value += n; break;
                }
                i += 2;
                continue;
            }
            value += c;
            ++i;
        }
        out_.push_back({Tok::String, std::move(value), line});
        advance_to(i + 1);
    }
};

// ---------------------------------------------------------------- tree

struct Expr {
    enum class K { Lit, Var, Attr, Item, Neg, Pos, Not, And, Or, Arith, Concat, Compare, Test, Filter, Call, Cond, List, Dict };
    K k;
    int line;
    Expr(K k, int line) : k(k), line(line) {}
    virtual ~Expr() = default;
};
using ExprP = std::unique_ptr<Expr>;

struct Args {
    std::vector<ExprP> pos;
    std::vector<std::pair<std::string, ExprP>> kw;
};

struct LitE : Expr {
    json value;
    LitE(int line, json v) : Expr(K::Lit, line), value(std::move(v)) {}
};
struct VarE : Expr {
    std::string name;
    VarE(int line, std::string n) : Expr(K::Var, line), name(std::move(n)) {}
};
struct AttrE : Expr {
    ExprP obj;
    std::string name;
    AttrE(int line, ExprP o, std::string n) : Expr(K::Attr, line), obj(std::move(o)), name(std::move(n)) {}
};
struct ItemE : Expr {
    ExprP obj, key;
    ItemE(int line, ExprP o, ExprP k) : Expr(K::Item, line), obj(std::move(o)), key(std::move(k)) {}
};
struct UnaryE : Expr {  // Neg, Pos, Not
    ExprP x;
    UnaryE(K k, int line, ExprP x) : Expr(k, line), x(std::move(x)) {}
};
struct BinaryE : Expr {  // And, Or, Arith, Concat
    std::string op;
    ExprP l, r;
    BinaryE(K k, int line, std::string op, ExprP l, ExprP r)
        : Expr(k, line), op(std::move(op)), l(std::move(l)), r(std::move(r)) {}
};
struct CompareE : Expr {
    ExprP first;
    std::vector<std::pair<std::string, ExprP>> rest;
    CompareE(int line, ExprP f) : Expr(K::Compare, line), first(std::move(f)) {}
};
struct TestE : Expr {
    ExprP x;
    std::string name;
    bool negated;
    Args args;
    TestE(int line, ExprP x, std::string n, bool neg, Args a)
        : Expr(K::Test, line), x(std::move(x)), name(std::move(n)), negated(neg), args(std::move(a)) {}
};
struct FilterE : Expr {
    ExprP x;
    std::string name;
    Args args;
    FilterE(int line, ExprP x, std::string n, Args a)
        : Expr(K::Filter, line), x(std::move(x)), name(std::move(n)), args(std::move(a)) {}
};
struct CallE : Expr {
    ExprP callee;
    Args args;
    CallE(int line, ExprP c, Args a) : Expr(K::Call, line), callee(std::move(c)), args(std::move(a)) {}
};
struct CondE : Expr {
    ExprP then, cond, otherwise;  // otherwise may be empty
    CondE(int line, ExprP t, ExprP c, ExprP o)
        : Expr(K::Cond, line), then(std::move(t)), cond(std::move(c)), otherwise(std::move(o)) {}
};
struct ListE : Expr {
    std::vector<ExprP> items;
    explicit ListE(int line) : Expr(K::List, line) {}
};
struct DictE : Expr {
    std::vector<std::pair<ExprP, ExprP>> items;
    explicit DictE(int line) : Expr(K::Dict, line) {}
};

// The text by which an undefined value is named in errors.
std::string describe(const Expr& e) {
    switch (e.k) {
        case Expr::K::Var: return static_cast<const VarE&>(e).name;
        case Expr::K::Attr: {
            auto& a = static_cast<const AttrE&>(e);
            return describe(*a.obj) + "." + a.name;
        }
        case Expr::K::Item: {
            auto& i = static_cast<const ItemE&>(e);
            std::string key = i.key->k == Expr::K::Lit ? static_cast<const LitE&>(*i.key).value.dump() : "...";
            return describe(*i.obj) + "[" + key + "]";
        }
        case Expr::K::Call: return describe(*static_cast<const CallE&>(e).callee) + "()";
        case Expr::K::Filter: {
            auto& f = static_cast<const FilterE&>(e);
            return describe(*f.x) + "|" + f.name;
        }
        case Expr::K::Cond: return "if-expression without else";
        default: return "expression";
    }
}

struct Node;
using NodeP = std::unique_ptr<Node>;
using Body = std::vector<NodeP>;

struct Node {
    enum class K { Text, Output, Set, SetBlock, If, For, Include, Macro, CallBlock };
    K k;
    int line;
    Node(K k, int line) : k(k), line(line) {}
    virtual ~Node() = default;
};

struct TextN : Node {
    std::string text;
    TextN(int line, std::string t) : Node(K::Text, line), text(std::move(t)) {}
};
struct OutputN : Node {
    ExprP e;
    OutputN(int line, ExprP e) : Node(K::Output, line), e(std::move(e)) {}
};
struct SetN : Node {
    std::string name;
    ExprP e;
    SetN(int line, std::string n, ExprP e) : Node(K::Set, line), name(std::move(n)), e(std::move(e)) {}
};
struct SetBlockN : Node {
    std::string name;
    Body body;
    SetBlockN(int line, std::string n) : Node(K::SetBlock, line), name(std::move(n)) {}
};
struct IfN : Node {
    std::vector<std::pair<ExprP, Body>> branches;
    Body otherwise;
    explicit IfN(int line) : Node(K::If, line) {}
};
struct ForN : Node {
    std::vector<std::string> targets;
    ExprP iter;
    Body body, otherwise;
    explicit ForN(int line) : Node(K::For, line) {}
};
struct IncludeN : Node {
    ExprP name;
    bool ignore_missing = false;
    IncludeN(int line, ExprP n) : Node(K::Include, line), name(std::move(n)) {}
};
struct MacroDef {
    std::string name;
    int line = 0;
    std::vector<std::string> params;
    std::vector<ExprP> defaults;  // one per parameter, empty when none
    Body body;
};
struct MacroN : Node {
    MacroDef def;
    explicit MacroN(int line) : Node(K::Macro, line) {}
};
struct CallBlockN : Node {
    MacroDef caller;  // the block's body, reachable as caller()
    std::unique_ptr<CallE> call;
    explicit CallBlockN(int line) : Node(K::CallBlock, line) {}
};

struct Template {
    std::string name;
    bool autoescape = false;
    Body body;
};

// ---------------------------------------------------------------- parser

const std::initializer_list<std::string_view> kFilters = {
    "default", "d", "safe", "escape", "e", "length", "count", "lower", "upper", "trim",
    "string", "int", "join", "replace", "first", "last", "items", "tojson"};
const std::initializer_list<std::string_view> kTests = {
    "defined", "undefined", "none", "boolean", "true", "false", "string", "number", "integer",
    "float", "mapping", "sequence", "callable", "odd", "even", "divisibleby"};
const std::initializer_list<std::string_view> kEndWords = {
    "elif", "else", "endif", "endfor", "endmacro", "endcall", "endset", "endraw"};

bool contains(std::initializer_list<std::string_view> list, std::string_view s) {
    for (auto x : list)
        if (x == s) return true;
    return false;
}

class Parser {
public:
    Parser(std::vector<Token> toks, const std::string& name) : t_(std::move(toks)), name_(name) {}

    Body parse_template() {
        Body body = parse_body({}, "", "", 0);
        if (cur().type != Tok::Eof) fail(cur().line, "unexpected " + describe(cur()));
        return body;
    }

private:
    std::vector<Token> t_;
    size_t p_ = 0;
    const std::string& name_;
    int depth_ = 0;
    int terms_ = 0;  // in the current tag

    void count_term(int line) {
        if (++terms_ > kMaxTagTerms) fail(line, "expression is too long");
    }

    struct DepthGuard {
        Parser& p;
        DepthGuard(Parser& p, int line) : p(p) {
            if (++p.depth_ > kMaxParseDepth) p.fail(line, "nested too deeply");
        }
        ~DepthGuard() { --p.depth_; }
    };

    [[noreturn]] void fail(int line, const std::string& msg) { fail_at(name_, line, "syntax error: " + msg); }

    const Token& cur() const { return t_[p_]; }
    const Token& peek(size_t n = 1) const { return t_[std::min(p_ + n, t_.size() - 1)]; }
    void next() {
        if (p_ + 1 < t_.size()) ++p_;
    }
    bool is_op(std::string_view s) const { return cur().type == Tok::Op && cur().text == s; }
    bool is_name(std::string_view s) const { return cur().type == Tok::Name && cur().text == s; }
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
                    if (ends.size() != 0)
                        fail(opener_line, in_quotes(opener) + " block is never closed (missing " + in_quotes(closer) + ")");
                    return body;
                case Tok::Text:
                    body.push_back(std::make_unique<TextN>(t.line, t.text));
                    next();
                    break;
                case Tok::VarBegin: {
                    int line = t.line;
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
                    if (contains(ends, kw.text)) return body;
                    if (contains(kEndWords, kw.text)) {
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
                n->otherwise = parse_body({"endif"}, "if", "endif", line);
            }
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

    NodeP parse_include(int line) {
        auto n = std::make_unique<IncludeN>(line, parse_expr());
        if (skip_name("ignore")) {
            if (!skip_name("missing")) fail(cur().line, "expected \"missing\", found " + describe(cur()));
            n->ignore_missing = true;
        }
        if (skip_name("with")) {
            if (!skip_name("context")) fail(cur().line, "expected \"context\", found " + describe(cur()));
        }
        expect_block_end();
        return n;
    }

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

    NodeP parse_call_block(int line) {
        auto n = std::make_unique<CallBlockN>(line);
        n->caller.name = "caller";
        n->caller.line = line;
        if (is_op("(")) parse_params(n->caller);
        ExprP e = parse_expr();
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
            DepthGuard guard(*this, cur().line);
            int line = cur().line;
            next();
            return std::make_unique<UnaryE>(Expr::K::Not, line, parse_not());
        }
        return parse_compare();
    }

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
                op = "not in";
                next();
                next();
            } else {
                break;
            }
            if (!cmp) {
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

    ExprP parse_pow() {
        ExprP e = parse_unary(true);
        while (is_op("**")) {
            int line = cur().line;
            next();
            e = std::make_unique<BinaryE>(Expr::K::Arith, line, "**", std::move(e), parse_unary(true));
        }
        return e;
    }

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
                if (t.type == Tok::Int && std::from_chars(b, e, i).ec == std::errc())
                    return std::make_unique<LitE>(t.line, i);
                double d = 0;
                if (std::from_chars(b, e, d).ec != std::errc()) fail(t.line, "number " + t.text + " is out of range");
                return std::make_unique<LitE>(t.line, d);
            }
            case Tok::Op:
                if (t.text == "(") {
                    next();
                    ExprP e = parse_expr();
                    expect_op(")");
                    return e;
                }
                if (t.text == "[") {
                    next();
                    auto l = std::make_unique<ListE>(t.line);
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

    ExprP parse_filters(ExprP e) {
        for (;;) {
            int line = cur().line;
            if (is_op("|") || is_name("is") || is_op("(")) count_term(line);
            if (skip_op("|")) {
                std::string name = expect_name("a filter name");
                if (!contains(kFilters, name)) fail(line, "unknown filter " + in_quotes(name));
                Args args;
                if (is_op("(")) args = parse_args();
                e = std::make_unique<FilterE>(line, std::move(e), std::move(name), std::move(args));
            } else if (skip_name("is")) {
                bool negated = skip_name("not");
                std::string name;
                if (cur().type != Tok::Name) fail(cur().line, "expected a test name, found " + describe(cur()));
                name = cur().text;
                next();
                if (!contains(kTests, name)) fail(line, "unknown test " + in_quotes(name));
                Args args;
                if (is_op("(")) args = parse_args();
                e = std::make_unique<TestE>(line, std::move(e), std::move(name), negated, std::move(args));
            } else if (is_op("(")) {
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
            if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
                std::string k = cur().text;
                next();
                next();
                a.kw.emplace_back(std::move(k), parse_expr());
            } else {
                if (!a.kw.empty()) fail(cur().line, "positional argument after keyword argument");
                a.pos.push_back(parse_expr());
            }
            if (!skip_op(",")) break;
        }
        expect_op(")");
        return a;
    }
};

// ---------------------------------------------------------------- values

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

    std::optional<Value> lookup(std::string_view name) const {
        for (const Frame* f = this; f; f = f->parent) {
            if (auto it = f->vars.find(name); it != f->vars.end()) return it->second;
            if (f->context) {
                if (auto it = f->context->find(name); it != f->context->end()) {
                    Value v;
                    v.k = Value::K::Json;
                    // Borrowed: the context outlives the render.
                    v.j = std::shared_ptr<const json>(std::shared_ptr<const json>(), &*it);
                    return v;
                }
            }
        }
        return std::nullopt;
    }
};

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

struct Num {
    bool is_int;
    std::int64_t i;
    double d;
};

std::optional<Num> as_num(const Value& v) {
    if (!v.is_json()) return std::nullopt;
    const json& j = v.js();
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
    return std::nullopt;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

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
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// ---------------------------------------------------------------- renderer

using Templates = std::map<std::string, std::shared_ptr<const Template>, std::less<>>;

}  // namespace

struct TemplateEngine::State {
    mutable std::shared_mutex mu;
    Templates templates;

    std::shared_ptr<const Template> find(std::string_view name) const {
        std::shared_lock lock(mu);
        auto it = templates.find(name);
        return it == templates.end() ? nullptr : it->second;
    }
};

namespace {

class Renderer {
public:
    Renderer(const TemplateEngine::State& engine, std::shared_ptr<const Template> root)
        : engine_(engine), tmpl_(std::move(root)) {}

    void render(Frame& frame, std::string& out) { render_body(tmpl_->body, frame, out); }

private:
    const TemplateEngine::State& engine_;
    std::shared_ptr<const Template> tmpl_;  // the template whose code runs now
    int depth_ = 0;
    std::vector<std::unique_ptr<Frame>> include_frames_;  // scopes of included templates

    // Enters an include or a macro body: switches the current template and
    // counts the nesting.
    class Enter {
    public:
        Enter(Renderer& r, std::shared_ptr<const Template> t, int line) : r_(r), saved_(r.tmpl_) {
            if (r.depth_ >= TemplateEngine::kMaxDepth)
                r.fail(line, "includes and macro calls nested more than " + std::to_string(TemplateEngine::kMaxDepth) +
                                 " deep (an include cycle or a runaway recursion?)");
            ++r.depth_;
            r.tmpl_ = std::move(t);
        }
        ~Enter() {
            --r_.depth_;
            r_.tmpl_ = std::move(saved_);
        }

    private:
        Renderer& r_;
        std::shared_ptr<const Template> saved_;
    };

    [[noreturn]] void fail(int line, const std::string& msg) const { fail_at(tmpl_->name, line, msg); }

    [[noreturn]] void fail_undefined(int line, const Value& v) const {
        fail(line, "undefined variable " + in_quotes(v.undef));
    }

    void need_defined(int line, const Value& v) const {
        if (v.is_undefined()) fail_undefined(line, v);
    }

    bool autoescape() const { return tmpl_->autoescape; }

    // Text of a value as output shows it.
    std::string text_of(const Value& v, int line) const {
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

    void write(const Value& v, int line, std::string& out) const {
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

    // ------------------------------------------------ statements

    void render_body(const Body& body, Frame& frame, std::string& out) {
        for (const auto& n : body) render_node(*n, frame, out);
    }

    void render_node(const Node& n, Frame& frame, std::string& out) {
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
                frame.vars.insert_or_assign(s.name, std::move(v));
                return;
            }
            case Node::K::SetBlock: {
                auto& s = static_cast<const SetBlockN&>(n);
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
                v.fn = std::make_shared<const Callable>(Callable{&m.def, tmpl_, &frame});
                frame.vars.insert_or_assign(m.def.name, std::move(v));
                return;
            }
            case Node::K::CallBlock: {
                auto& c = static_cast<const CallBlockN&>(n);
                Value caller;
                caller.k = Value::K::Callable;
                caller.fn = std::make_shared<const Callable>(Callable{&c.caller, tmpl_, &frame});
                Value result = eval_call(*c.call, frame, &caller);
                write(result, c.line, out);
                return;
            }
        }
    }

    void render_for(const ForN& f, Frame& frame, std::string& out) {
        Value seq = eval(*f.iter, frame);
        need_defined(f.iter->line, seq);
        std::vector<Value> items;
        if (seq.is_json() && seq.js().is_array()) {
            for (const auto& e : seq.js()) items.push_back(seq.part(e));
        } else if (seq.is_json() && seq.js().is_object()) {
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
            Frame inner(&frame);
            if (f.targets.size() == 1) {
                inner.vars.insert_or_assign(f.targets[0], std::move(items[i]));
            } else {
                const Value& item = items[i];
                if (!item.is_json() || !item.js().is_array() || item.js().size() != f.targets.size())
                    fail(f.line, "cannot unpack a " + type_name(item) + " into " + std::to_string(f.targets.size()) +
                                     " loop variables");
                for (std::size_t t = 0; t < f.targets.size(); ++t)
                    inner.vars.insert_or_assign(f.targets[t], item.part(item.js()[t]));
            }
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

    void render_include(const IncludeN& inc, Frame& frame, std::string& out) {
        Value name = eval(*inc.name, frame);
        need_defined(inc.line, name);
        if (!name.is_json() || !name.js().is_string())
            fail(inc.line, "include needs a template name, found a " + type_name(name));
        const auto& n = name.js().get_ref<const std::string&>();
        auto t = engine_.find(n);
        if (!t) {
            if (inc.ignore_missing) return;
            fail(inc.line, "include of unknown template " + in_quotes(n));
        }
        Enter enter(*this, std::move(t), inc.line);
        // The included template's scope lives as long as the render: the
        // macros it defines keep it as their closure and become the
        // includer's too (a component of macros is included once, then
        // called from the page).
        auto& inner = *include_frames_.emplace_back(std::make_unique<Frame>(&frame));
        render_body(tmpl_->body, inner, out);
        for (const auto& [name, value] : inner.vars) {
            if (value.k == Value::K::Callable) frame.vars.insert_or_assign(name, value);
        }
    }

    // ------------------------------------------------ expressions

    Value eval(const Expr& e, Frame& frame) {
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
                return Value::undefined(var.name);
            }
            case Expr::K::Attr: {
                auto& a = static_cast<const AttrE&>(e);
                Value obj = eval(*a.obj, frame);
                if (obj.is_json() && obj.js().is_object()) {
                    auto it = obj.js().find(a.name);
                    if (it != obj.js().end()) return obj.part(*it);
                }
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
                if (n->is_int && n->i != std::numeric_limits<std::int64_t>::min()) return Value::of(-n->i);
                return Value::of(-n->d);
            }
            case Expr::K::Not: return Value::of(!truthy(eval(*static_cast<const UnaryE&>(e).x, frame)));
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
                    obj[key.get<std::string>()] = plain(eval(*v, frame), v->line);
                }
                return Value::of(std::move(obj));
            }
        }
        fail(e.line, "bad expression");
    }

    // A defined, non-macro value as JSON.
    json plain(const Value& v, int line) const {
        need_defined(line, v);
        if (!v.is_json()) fail(line, "a macro cannot be stored in a list or map");
        return v.js();
    }

    Value eval_item(const ItemE& e, Frame& frame) {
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
                if (i < 0) i += size;
                if (i >= 0 && i < size) return obj.part(o[static_cast<std::size_t>(i)]);
            }
        }
        return Value::undefined(describe(e));
    }

    Value concat(const Value& l, const Value& r, int line) const {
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

    Value arith(const std::string& op, const Value& l, const Value& r, int line) const {
        need_defined(line, l);
        need_defined(line, r);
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
            if (op == "+" && !__builtin_add_overflow(x, y, &z)) return Value::of(z);
            if (op == "-" && !__builtin_sub_overflow(x, y, &z)) return Value::of(z);
            if (op == "*" && !__builtin_mul_overflow(x, y, &z)) return Value::of(z);
            if (op == "//" || op == "%") {
                if (y == 0) fail(line, "division by zero");
                if (y == -1) return Value::of(op == "%" ? std::int64_t{0} : -x);  // avoids INT64_MIN / -1
                std::int64_t q = x / y, m = x % y;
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
                    if (e2 & 1) overflow = __builtin_mul_overflow(acc, base, &acc);
                    e2 >>= 1;
                    if (e2 > 0 && !overflow) overflow = __builtin_mul_overflow(base, base, &base);
                }
                if (!overflow) return Value::of(acc);
            }
        }
        const double x = a->d, y = b->d;
        if (op == "+") return Value::of(x + y);
        if (op == "-") return Value::of(x - y);
        if (op == "*") return Value::of(x * y);
        if (op == "**") return Value::of(std::pow(x, y));
        if (y == 0) fail(line, "division by zero");
        if (op == "/") return Value::of(x / y);
        if (op == "//") return Value::of(std::floor(x / y));
        double m = std::fmod(x, y);
        if (m != 0 && ((m < 0) != (y < 0))) m += y;
        return Value::of(m);
    }

    static bool equal(const Value& l, const Value& r) {
        if (l.is_undefined() || r.is_undefined()) return l.is_undefined() && r.is_undefined();
        if (l.k == Value::K::Callable || r.k == Value::K::Callable)
            return l.k == r.k && l.fn->def == r.fn->def;
        return l.js() == r.js();
    }

    bool compare(const std::string& op, const Value& l, const Value& r, int line) const {
        if (op == "==") return equal(l, r);
        if (op == "!=") return !equal(l, r);
        need_defined(line, l);
        need_defined(line, r);
        if (op == "in" || op == "not in") {
            bool found = false;
            if (!r.is_json()) fail(line, "cannot look into a macro with \"in\"");
            const json& c = r.js();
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
        if (!nums && !strs) fail(line, "cannot compare a " + type_name(l) + " with a " + type_name(r));
        const json& a = l.js();
        const json& b = r.js();
        if (op == "<") return a < b;
        if (op == ">") return a > b;
        if (op == "<=") return a <= b;
        return a >= b;
    }

    Value eval_test(const TestE& t, Frame& frame) {
        Value v = eval(*t.x, frame);
        std::vector<Value> args;
        for (const auto& a : t.args.pos) args.push_back(eval(*a, frame));
        if (!t.args.kw.empty()) fail(t.line, "test " + in_quotes(t.name) + " takes no keyword arguments");
        bool r = false;
        const std::string& n = t.name;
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
            if (n == "odd") r = x->i % 2 != 0;
            else if (n == "even") r = x->i % 2 == 0;
            else {
                std::optional<Num> d;
                if (args.size() == 1) d = as_num(args[0]);
                if (!d || !d->is_int || d->i == 0) fail(t.line, "test \"divisibleby\" needs one non-zero integer");
                r = d->i == -1 || x->i % d->i == 0;
            }
        }
        if (n != "divisibleby" && !args.empty()) fail(t.line, "test " + in_quotes(n) + " takes no arguments");
        return Value::of(t.negated ? !r : r);
    }

    Value eval_filter(const FilterE& f, Frame& frame) {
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

        if (n == "default" || n == "d") {
            bool boolean = false;
            for (const auto& [k, e] : f.args.kw) {
                if (k != "boolean") fail(f.line, "filter " + in_quotes(n) + " has no argument " + in_quotes(k));
                boolean = truthy(eval(*e, frame));
            }
            if (args.size() == 2) {
                boolean = truthy(args[1]);
                args.pop_back();
            }
            arity(0, 1);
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
                for (char& c : s)
                    c = static_cast<char>(n == "lower" ? std::tolower(static_cast<unsigned char>(c))
                                                       : std::toupper(static_cast<unsigned char>(c)));
            }
            return Value::of(std::move(s), v.safe);
        }
        if (n == "replace") {
            arity(2, 2);
            std::string s = text_of(v, f.line);
            std::string from = str_arg(0), to = str_arg(1);
            if (from.empty()) return Value::of(std::move(s), v.safe);
            std::string out;
            std::size_t at = 0;
            for (std::size_t p; (p = s.find(from, at)) != std::string::npos; at = p + from.size()) {
                out.append(s, at, p - at);
                out += to;
            }
            out.append(s, at, std::string::npos);
            return Value::of(std::move(out), v.safe);
        }
        if (n == "int") {
            arity(0, 0);
            if (auto x = as_num(v)) return Value::of(x->is_int ? x->i : static_cast<std::int64_t>(x->d));
            if (j.is_boolean()) return Value::of(j.get<bool>() ? 1 : 0);
            if (j.is_string()) {
                const auto& s = j.get_ref<const std::string&>();
                std::size_t b = 0, e = s.size();
                while (b < e && is_space(s[b])) ++b;
                while (e > b && is_space(s[e - 1])) --e;
                std::int64_t x = 0;
                auto r = std::from_chars(s.data() + b, s.data() + e, x);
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

    Value eval_call(const CallE& c, Frame& frame, const Value* caller) {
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
        std::vector<std::optional<Value>> bound(def.params.size());
        for (std::size_t i = 0; i < pos.size(); ++i) bound[i] = std::move(pos[i]);
        for (auto& [k, v] : kw) {
            auto it = std::find(def.params.begin(), def.params.end(), k);
            if (it == def.params.end()) fail(c.line, who + " has no parameter " + in_quotes(k));
            auto i = static_cast<std::size_t>(it - def.params.begin());
            if (bound[i]) fail(c.line, who + " got two values for " + in_quotes(k));
            bound[i] = std::move(v);
        }

        Enter enter(*this, fn.tmpl, c.line);
        Frame inner(fn.closure);
        if (caller) inner.vars.insert_or_assign("caller", *caller);
        // Defaults are computed in the macro's own scope, in parameter order.
        for (std::size_t i = 0; i < def.params.size(); ++i) {
            Value v = bound[i] ? std::move(*bound[i])
                               : def.defaults[i] ? eval(*def.defaults[i], inner) : Value::undefined(def.params[i]);
            inner.vars.insert_or_assign(def.params[i], std::move(v));
        }
        std::string out;
        render_body(def.body, inner, out);
        return Value::of(std::move(out), true);
    }
};

}  // namespace

TemplateEngine::TemplateEngine() : state_(std::make_unique<State>()) {}
TemplateEngine::~TemplateEngine() = default;
TemplateEngine::TemplateEngine(TemplateEngine&&) noexcept = default;
TemplateEngine& TemplateEngine::operator=(TemplateEngine&&) noexcept = default;

bool TemplateEngine::autoescape_for(std::string_view name) {
    for (std::string_view end : {".html", ".htm", ".xml"})
        if (name.size() >= end.size() && name.substr(name.size() - end.size()) == end) return true;
    return false;
}

Result<void> TemplateEngine::add_template(std::string name, std::string source) {
    if (!state_) state_ = std::make_unique<State>();
    // A single trailing newline belongs to the file, not to the output.
    if (!source.empty() && source.back() == '\n') {
        source.pop_back();
        if (!source.empty() && source.back() == '\r') source.pop_back();
    }
    auto t = std::make_shared<Template>();
    t->name = name;
    t->autoescape = autoescape_for(name);
    try {
        Lexer lexer(source, t->name);
        Parser parser(lexer.run(), t->name);
        t->body = parser.parse_template();
    } catch (const EngineError& e) {
        return make_error(e.message);
    } catch (const std::exception& e) {
        return make_error(name + ": " + e.what());
    }
    std::unique_lock lock(state_->mu);
    state_->templates.insert_or_assign(std::move(name), std::move(t));
    return {};
}

bool TemplateEngine::has_template(std::string_view name) const {
    return state_ && state_->find(name) != nullptr;
}

Result<std::string> TemplateEngine::render(std::string_view name, const nlohmann::json& context) const {
    auto t = state_ ? state_->find(name) : nullptr;
    if (!t) return make_error("unknown template " + in_quotes(name));
    if (!context.is_object() && !context.is_null())
        return make_error("the context for " + in_quotes(name) + " must be a JSON object");
    try {
        Frame root(nullptr);
        if (context.is_object()) root.context = &context;
        Renderer renderer(*state_, t);
        std::string out;
        renderer.render(root, out);
        return out;
    } catch (const EngineError& e) {
        return make_error(e.message);
    } catch (const std::exception& e) {
        return make_error(std::string(name) + ": " + e.what());
    }
}

}  // namespace tovik::web
