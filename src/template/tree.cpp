/*
 * Rebuilds a short source-like text for an expression, recursing through `obj`, `callee` or `x`
 * until it reaches a variable name or a kind with fixed text, so `a.b[0]|f` comes back in that
 * same form.
 */
#include "template/tree.h"

namespace tovik::web::templating {

std::string describe(const Expr& e) {
    switch (e.k) {
        case Expr::K::Var: return static_cast<const VarE&>(e).name;
        case Expr::K::Attr: {
            auto& a = static_cast<const AttrE&>(e);
            return describe(*a.obj) + "." + a.name;
        }
        case Expr::K::Item: {
            auto& i = static_cast<const ItemE&>(e);
            // Literal keys are shown as JSON, so 0 gives `[0]` and a string keeps its double
            // quotes; a computed key shows as `...`.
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

}  // namespace tovik::web::templating
