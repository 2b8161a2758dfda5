/*
 * Renders pages from the embedded templates through one shared engine and turns a failure to load
 * or render into a warning and a fallback text, so the caller has a string to send either way.
 */
#include "web/routes/templates.h"

#include "util/console.h"
#include "util/utf8.h"

namespace tovik::web {

TemplateEngine build_template_registry(const AssetTable& templates) {
    TemplateEngine engine;
    for (const auto& rec : templates) {
        std::string name(rec.path);
        auto added = engine.add_template(name, utf8::sanitize(rec.content));
        // Reported and skipped, so that one broken template does not keep the others from loading.
        if (!added) eprintln("[WARN] 模板加载失败 " + name + ": " + added.error());
    }
    return engine;
}

const TemplateEngine& template_registry() {
    // Initialised once; concurrent first callers wait for it.
    static const TemplateEngine engine = build_template_registry(TemplateAssets);
    return engine;
}

std::string render_template_with(const TemplateEngine& engine, const AssetTable& templates, std::string_view name,
                                 const nlohmann::json& context) {
    auto out = engine.render(name, context);
    if (out) return std::move(out).value();
    eprintln("[WARN] 模板渲染失败 " + std::string(name) + ": " + out.error());
    // This also serves a template left out at load: the engine does not know it, but the table
    // still has its text.
    if (const AssetRecord* rec = templates.find(name)) return utf8::sanitize(rec->content);
    return "<h1>页面加载失败: " + out.error() + "</h1>";
}

std::string render_template(std::string_view name, const nlohmann::json& context) {
    return render_template_with(template_registry(), TemplateAssets, name, context);
}

}  // namespace tovik::web
