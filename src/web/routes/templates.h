// The page templates: one engine per process holding every embedded
// template under its path, built on the first render.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "web/http/assets.h"
#include "template/engine.h"

namespace tovik::web {

// Renders the named template. Never fails: on an error it prints
// "[WARN] 模板渲染失败 {name}: {error}" and returns the raw template text,
// or "<h1>页面加载失败: {error}</h1>" when there is no such template.
std::string render_template(std::string_view name, const nlohmann::json& context);

// The process's engine (filled on first use from TemplateAssets; a template
// that does not parse is left out after "[WARN] 模板加载失败 {name}: {error}").
const TemplateEngine& template_registry();

// The same steps on any table, for tests and tools.
TemplateEngine build_template_registry(const AssetTable& templates);
std::string render_template_with(const TemplateEngine& engine, const AssetTable& templates, std::string_view name,
                                 const nlohmann::json& context);

}  // namespace tovik::web
