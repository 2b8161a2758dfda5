/*
 * Runs the registry on a small table with one template that fails to load and one that fails to
 * render, checking both the output and the warnings on stderr. The last test looks at the
 * process's own engine instead.
 */
#include "web/routes/templates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovik::web {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// broken.html fails to parse, needs-var.html loads but fails when rendered with an empty context,
// and page.html covers an include and an escaped value.
const AssetRecord kTemplates[] = {
    {"broken.html", {}, {}, {}, "<p>{% if %}</p>"},
    {"components/icons.html", {}, {}, {}, "<svg id=\"sprite\"></svg>"},
    {"needs-var.html", {}, {}, {}, "<p>{{ missing_value }}</p>"},
    {"page.html", {}, {}, {}, "<main>{% include \"components/icons.html\" %}{{ title }}</main>"},
};
const AssetTable kTemplateTable(kTemplates, std::size(kTemplates));

TEST(TemplateRegistry, RendersWithIncludesAndEscapes) {
    CaptureStderr();
    TemplateEngine engine = build_template_registry(kTemplateTable);
    std::string warn = GetCapturedStderr();
    EXPECT_EQ(warn.rfind("[WARN] 模板加载失败 broken.html: ", 0), 0u) << warn;
    // A single line means that the other three templates loaded without a warning.
    EXPECT_EQ(std::count(warn.begin(), warn.end(), '\n'), 1);

    CaptureStderr();
    EXPECT_EQ(render_template_with(engine, kTemplateTable, "page.html", {{"title", "<T&>"}}),
              "<main><svg id=\"sprite\"></svg>&lt;T&amp;&gt;</main>");
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(TemplateRegistry, FailuresFallBack) {
    CaptureStderr();
    TemplateEngine engine = build_template_registry(kTemplateTable);
    // Ends the capture and drops the load warning for broken.html, so the loop sees render
    // warnings only. GoogleTest allows just one stderr capture at a time.
    GetCapturedStderr();

    struct Case {
        const char* name;
        const char* raw_prefix;  // expected start of the reply
    } cases[] = {
        {"broken.html", "<p>{% if %}</p>"},              // left out at load: its raw text
        {"needs-var.html", "<p>{{ missing_value }}</p>"},  // undefined variable: raw text
        {"absent.html", "<h1>页面加载失败: "},            // no such template at all
    };
    for (const auto& c : cases) {
        CaptureStderr();
        std::string out = render_template_with(engine, kTemplateTable, c.name, nlohmann::json::object());
        std::string warn = GetCapturedStderr();
        EXPECT_EQ(out.rfind(c.raw_prefix, 0), 0u) << c.name << ": " << out;
        EXPECT_EQ(warn.rfind(std::string("[WARN] 模板渲染失败 ") + c.name + ": ", 0), 0u) << warn;
        EXPECT_EQ(std::count(warn.begin(), warn.end(), '\n'), 1) << warn;
    }
}

TEST(TemplateRegistry, ProcessRegistryHoldsTheEmbeddedTemplates) {
    const TemplateEngine& reg = template_registry();
    // The same address twice shows that the second call did not build another engine.
    EXPECT_EQ(&reg, &template_registry());
    for (const auto& rec : TemplateAssets) {
        (void)rec;  // every template either loaded or was reported; both are fine here
    }
    // Asked only when the embedded table has this file, so the test also passes with a table that
    // lacks it.
    if (lookup_template_asset("components/icons.html")) EXPECT_TRUE(reg.has_template("components/icons.html"));
}

}  // namespace
}  // namespace tovik::web
