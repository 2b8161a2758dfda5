// The tree the parser builds and the renderer walks: expressions (`Expr`
// and its kinds), statements (`Node` and its kinds), macro definitions and
// one parsed template. Every node carries its source line for errors. A
// parsed template is never changed again, so renders share it across
// threads. Internal to src/template/.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::web::templating {

using json = nlohmann::json;

// Base of the expression kinds. Code switches on `k` and then uses static_cast without a runtime
// check, so each constructor must pass the tag that belongs to its struct. The destructor is
// virtual because children are owned and deleted through `ExprP`.
struct Expr {
    enum class K { Lit, Var, Attr, Item, Neg, Pos, Not, And, Or, Arith, Concat, Compare, Test, Filter, Call, Cond, List, Dict };
    K k;
    int line;
    Expr(K k, int line) : k(k), line(line) {}
    virtual ~Expr() = default;
};
using ExprP = std::unique_ptr<Expr>;

// Arguments as written: `kw` is a vector of pairs rather than a map, so it keeps their order and
// can hold a repeated name.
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
// `k` tells the four kinds apart; `op` carries the operator text within a kind, which
// `Renderer::arith` takes as a string.
struct BinaryE : Expr {  // And, Or, Arith, Concat
    std::string op;
    ExprP l, r;
    BinaryE(K k, int line, std::string op, ExprP l, ExprP r)
        : Expr(k, line), op(std::move(op)), l(std::move(l)), r(std::move(r)) {}
};
// Holds a whole comparison chain in one node: `a < b <= c` has `a` in `first`, then the pairs
// (`<`, b) and (`<=`, c) in `rest`. The constructor leaves `rest` empty, to be filled afterwards.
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
// Keys are expressions too, and pairs stay in the order they were added, with duplicates kept.
struct DictE : Expr {
    std::vector<std::pair<ExprP, ExprP>> items;
    explicit DictE(int line) : Expr(K::Dict, line) {}
};

// The text by which an undefined value is named in errors.
std::string describe(const Expr& e);

// Declared ahead so that `Body` can be named inside the node structs that nest further statements;
// unique_ptr accepts an incomplete type until something has to delete it.
struct Node;
using NodeP = std::unique_ptr<Node>;
using Body = std::vector<NodeP>;

// Base of the statement kinds, with the same contract as `Expr`: `k` must match the derived
// struct, and the virtual destructor lets a `Body` free its nodes through `NodeP`.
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
// Each branch pairs a condition with its body. An empty `otherwise` looks the same whether the
// else part is absent or has no content.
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
// `defaults` runs parallel to `params`, so both must have the same length: for `m(a, b=1)`,
// `params` is a, b and `defaults` is a null pointer, then the literal 1. `Callable` points at this
// struct directly, so it must not move or be destroyed while a macro value refers to it.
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
// The block's body is stored as a `MacroDef`, so it can be bound to a `Callable` like a named
// macro.
struct CallBlockN : Node {
    MacroDef caller;  // the block's body, reachable as caller()
    std::unique_ptr<CallE> call;
    explicit CallBlockN(int line) : Node(K::CallBlock, line) {}
};

// Root owner of the whole tree. Renders hold it through a shared_ptr to const, and macro values
// keep that pointer next to a raw one into the tree, so the template lives as long as its last
// user.
struct Template {
    std::string name;
    bool autoescape = false;
    Body body;
};

}  // namespace tovik::web::templating
