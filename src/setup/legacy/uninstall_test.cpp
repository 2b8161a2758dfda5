#include <set>

#include "setup/legacy/context.h"
#include "setup/legacy/test_support.h"

namespace tovik::setup::legacy {
namespace {

using testing::fails;
using testing::LegacyFixture;
using testing::ok;
using testing::put;
using testing::read;
using testing::there;
namespace fs = std::filesystem;

TEST(LegacyListing, LinesEndAtLineFeedWithOptionalCarriageReturn) {
    EXPECT_EQ(output_lines("a 1\r\nb 2\nc\r\n"), (std::vector<std::string>{"a 1", "b 2", "c"}));
    EXPECT_EQ(output_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(output_lines("a\rb\n"), (std::vector<std::string>{"a\rb"}));
    EXPECT_EQ(output_lines(""), (std::vector<std::string>{}));
    EXPECT_EQ(output_lines("mcp\xFF-x 1\n"), (std::vector<std::string>{"mcp\xEF\xBF\xBD-x 1"}));
}

TEST(LegacyListing, PipxAndUvLinesNameThePackage) {
    struct Case {
        const char* line;
        bool pipx;
        bool uv;
    };
    const Case cases[] = {
        {"mcp-ai-tovik 1.4.0", true, true},
        {"   mcp-ai-tovik 1.4.0", true, false},  // uv: a led line is an entry point
        {"  mcp-ai-tovik", true, false},
        {"mcp-ai-tovik v1.4.0", true, true},
        {"mcp-ai-tovik", true, true},
        {"\tmcp-ai-tovik v1.4.0", true, true},     // only a space counts as the lead
        {"\xE3\x80\x80mcp-ai-tovik 1", true, true},  // U+3000 is white space
        {"mcp-ai-tovik\xC2\xA0" "1.0", true, true},  // U+00A0 ends the word
        {"- mcp-ai-tovik", false, false},
        {"mcp-ai-tovik-extra 1.0", false, false},
        {"MCP-AI-TOVIK 1.0", false, false},
        {"mcp-ai-tovik,1.0", false, false},
        {"      ", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pipx_line_names(c.line, "mcp-ai-tovik"), c.pipx) << "pipx: [" << c.line << "]";
        EXPECT_EQ(uv_line_names(c.line, "mcp-ai-tovik"), c.uv) << "uv: [" << c.line << "]";
    }
}

class LegacyUninstall : public LegacyFixture {};

TEST_F(LegacyUninstall, PipAsksEveryInterpreterAndUninstallsWhereShown) {
    // python3 cannot be started, python shows the package, py shows it too
    // but its uninstall fails.
    tool_on_path("python", [](const std::vector<std::string>&) { return ok(); });
    tool_on_path("py", [](const std::vector<std::string>& a) { return a[2] == "show" ? ok() : fails(); });
    EXPECT_TRUE(pip_uninstall_package(ctx_, "mcp-ai-tovik"));
    EXPECT_EQ(calls_, (std::vector<std::string>{
                          "python3 -m pip show mcp-ai-tovik",
                          "python -m pip show mcp-ai-tovik",
                          "python -m pip uninstall mcp-ai-tovik -y --quiet",
                          "py -m pip show mcp-ai-tovik",
                          "py -m pip uninstall mcp-ai-tovik -y --quiet",
                      }));

    calls_.clear();
    tools_.clear();
    tool_on_path("python3", [](const std::vector<std::string>&) { return fails(); });
    EXPECT_FALSE(pip_uninstall_package(ctx_, "brisel"));
    EXPECT_EQ(calls_.size(), 3u);  // three shows, no uninstall
}

TEST_F(LegacyUninstall, PipxTriesTheProfileCopyWhenThePathOneListsNothing) {
    const fs::path own = home_ / ".local" / "bin" / "pipx";
    std::set<std::string> installed = {"mcp-ai-tovik"};
    tool_on_path("pipx", [](const std::vector<std::string>& a) {
        return a[0] == "list" ? ok("mcp-ai-tovik-extra 1.0\r\nother 2.0\r\n") : fails();
    });
    tool_at(own, [&](const std::vector<std::string>& a) -> std::optional<CommandResult> {
        if (a[0] == "list") return ok(installed.count("mcp-ai-tovik") ? "brisel 0.3\nmcp-ai-tovik 1.4.0\n" : "");
        installed.erase(a[1]);
        return ok();
    });
    EXPECT_EQ(pipx_candidates(ctx_), (std::vector<std::string>{"pipx", own.string()}));
    EXPECT_TRUE(pipx_uninstall_package(ctx_, "mcp-ai-tovik"));
    EXPECT_EQ(calls_, (std::vector<std::string>{
                          "pipx list --short",
                          own.string() + " list --short",
                          own.string() + " uninstall mcp-ai-tovik",
                      }));
    EXPECT_FALSE(pipx_uninstall_package(ctx_, "mcp-ai-tovik"));
}

TEST_F(LegacyUninstall, PipxGoesOnWhenAnUninstallFails) {
    const fs::path own = home_ / ".local" / "bin" / "pipx";
    tool_on_path("pipx", [](const std::vector<std::string>& a) { return a[0] == "list" ? ok("brisel 1\n") : fails(); });
    tool_at(own, [](const std::vector<std::string>& a) { return a[0] == "list" ? ok("brisel 1\n") : ok(); });
    EXPECT_TRUE(pipx_uninstall_package(ctx_, "brisel"));
    EXPECT_EQ(calls_.back(), own.string() + " uninstall brisel");
    EXPECT_EQ(calls_.size(), 4u);
}

TEST_F(LegacyUninstall, UvCandidatesAndTheirOrder) {
    EXPECT_TRUE(find_uv_executable(ctx_).empty());
    EXPECT_FALSE(uv_tool_uninstall(ctx_, "mcp-ai-tovik"));
    EXPECT_TRUE(calls_.empty());  // nothing to ask, nothing started

    const fs::path local = home_ / ".local" / "bin" / "uv";
    const fs::path cargo = home_ / ".cargo" / "bin" / "uv";
    tool_at(cargo, [](const std::vector<std::string>&) { return ok(); });
    EXPECT_EQ(find_uv_executable(ctx_), (std::vector<std::string>{cargo.string()}));
    tool_at(local, [](const std::vector<std::string>&) { return ok(); });
    on_path_["uv"] = true;
    EXPECT_EQ(find_uv_executable(ctx_), (std::vector<std::string>{"uv", local.string(), cargo.string()}));

    // A dangling link is no candidate: existence follows links.
    fs::remove(cargo);
    fs::create_symlink(home_ / "nowhere", cargo);
    EXPECT_EQ(find_uv_executable(ctx_), (std::vector<std::string>{"uv", local.string()}));

    ctx_.home.reset();
    EXPECT_EQ(find_uv_executable(ctx_), (std::vector<std::string>{"uv"}));
}

TEST_F(LegacyUninstall, UvUninstallsFromTheFirstListingThatNamesTheTool) {
    const fs::path local = home_ / ".local" / "bin" / "uv";
    // The path's uv lists the name only as an entry point; it also fails to
    // start for the uninstall.
    tool_on_path("uv", [](const std::vector<std::string>& a) -> std::optional<CommandResult> {
        if (a[1] == "list") return ok("other v1.0\n  mcp-ai-tovik\n- mcp-ai-tovik\n");
        return std::nullopt;
    });
    tool_at(local, [](const std::vector<std::string>& a) {
        return a[1] == "list" ? ok("brisel v0.1\r\n- brisel\r\nmcp-ai-tovik v1.4.0\r\n") : ok();
    });
    EXPECT_TRUE(uv_tool_uninstall(ctx_, "mcp-ai-tovik"));
    EXPECT_EQ(calls_, (std::vector<std::string>{"uv tool list", local.string() + " tool list",
                                                local.string() + " tool uninstall mcp-ai-tovik"}));

    // Garbage and a failing listing are only a false result.
    calls_.clear();
    tools_["uv"] = [](const std::vector<std::string>&) { return ok(std::string("\xFF\xFE\0\n\n", 5)); };
    tools_[local.string()] = [](const std::vector<std::string>&) { return fails(2); };
    EXPECT_FALSE(uv_tool_uninstall(ctx_, "brisel"));
    EXPECT_EQ(calls_.size(), 2u);
}

}  // namespace
}  // namespace tovik::setup::legacy
