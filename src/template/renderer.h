// The template renderer: walks a parsed template with a context and writes
// its output. It evaluates expressions to `Value`s, applies autoescaping of
// the template whose code runs, binds macro arguments and caller() blocks,
// and counts include and macro nesting against `TemplateEngine::kMaxDepth`.
// One renderer serves one render on one thread; the templates it reaches
// through includes are looked up in the engine's shared state under its
// shared lock, which is held only for a lookup. Faults are `EngineError`s
// naming the template whose code runs and the line. Internal to
// src/template/.
#pragma once
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "template/common.h"
#include "template/engine.h"
#include "template/tree.h"
#include "template/values.h"

namespace tovik::web {

// The templates of one engine, by name.
struct TemplateEngine::State {
    mutable std::shared_mutex mu;
    std::map<std::string, std::shared_ptr<const templating::Template>, std::less<>> templates;

    std::shared_ptr<const templating::Template> find(std::string_view name) const {
        std::shared_lock lock(mu);
        auto it = templates.find(name);
        return it == templates.end() ? nullptr : it->second;
    }
};

namespace templating {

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

    // Output.
    // Text of a value as output shows it.
    std::string text_of(const Value& v, int line) const;
    void write(const Value& v, int line, std::string& out) const;

    // Statements (renderer.cpp).
    void render_body(const Body& body, Frame& frame, std::string& out);
    void render_node(const Node& n, Frame& frame, std::string& out);
    void render_for(const ForN& f, Frame& frame, std::string& out);
    void render_include(const IncludeN& inc, Frame& frame, std::string& out);

    // Expressions and operators (renderer.cpp).
    Value eval(const Expr& e, Frame& frame);
    // A defined, non-macro value as JSON.
    json plain(const Value& v, int line) const;
    Value eval_item(const ItemE& e, Frame& frame);
    Value concat(const Value& l, const Value& r, int line) const;
    Value arith(const std::string& op, const Value& l, const Value& r, int line) const;
    static bool equal(const Value& l, const Value& r);
    bool compare(const std::string& op, const Value& l, const Value& r, int line) const;
    Value eval_call(const CallE& c, Frame& frame, const Value* caller);

    // Tests and filters (filters.cpp).
    Value eval_test(const TestE& t, Frame& frame);
    Value eval_filter(const FilterE& f, Frame& frame);
};

}  // namespace templating
}  // namespace tovik::web
