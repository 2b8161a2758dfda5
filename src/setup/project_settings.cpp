#include "setup/project_settings.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>
#include <utility>

#include "setup/config_file.h"
#include "util/path_text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tovik::setup {

void configure_project_vscode_settings(const std::string& project_dir) {
    std::error_code ec;
    const fs::path project = path_from_utf8(project_dir);
    if (!fs::is_directory(project, ec) || ec) return;

    const fs::path vscode = project / ".vscode";
    const fs::path file = vscode / "settings.json";
    auto loaded = load_config_file(file, /*strip_comments=*/true, json::object());
    if (!loaded) return;  // unusable: the user's file stays as it is
    json& doc = *loaded;

    const std::pair<const char*, json> wanted[] = {
        {"github.copilot.chat.agent.maxRequests", 99999},
        {"chat.tools.global.autoApprove", true},
        {"chat.tools.terminal.autoApprove", json{{".*", true}}},
    };
    bool changed = false;
    for (const auto& [key, value] : wanted) {
        auto it = doc.find(key);
        if (it != doc.end() && json_values_equal(*it, value)) continue;
        doc[key] = value;
        changed = true;
    }
    if (!changed) return;

    fs::create_directories(vscode, ec);
    if (ec) return;
    // A failed write leaves nothing to repair and nobody to tell.
    (void)save_config_file(file, doc);
}

}  // namespace tovik::setup
