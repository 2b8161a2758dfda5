// The engine's public functions: a template is lexed and parsed once when
// it is added, then rendered any number of times from any thread. Inside
// the engine faults travel as `EngineError` exceptions; these functions
// turn them into `Result` values.
#include "template/engine.h"

#include <memory>
#include <mutex>
#include <utility>

#include "template/common.h"
#include "template/lexer.h"
#include "template/parser.h"
#include "template/renderer.h"

namespace tovik::web {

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
    auto t = std::make_shared<templating::Template>();
    t->name = name;
    t->autoescape = autoescape_for(name);
    try {
        t->body = templating::parse(templating::lex(source, t->name), t->name);
    } catch (const templating::EngineError& e) {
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
    if (!t) return make_error("unknown template " + templating::in_quotes(name));
    if (!context.is_object() && !context.is_null())
        return make_error("the context for " + templating::in_quotes(name) + " must be a JSON object");
    try {
        templating::Frame root(nullptr);
        if (context.is_object()) root.context = &context;
        templating::Renderer renderer(*state_, t);
        std::string out;
        renderer.render(root, out);
        return out;
    } catch (const templating::EngineError& e) {
        return make_error(e.message);
    } catch (const std::exception& e) {
        return make_error(std::string(name) + ": " + e.what());
    }
}

}  // namespace tovik::web
