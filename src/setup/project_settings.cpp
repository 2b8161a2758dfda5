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
namespace {

constexpr const char* kTerminalKey = "chat.tools.terminal.autoApprove";

// A rule of the project's own that denies: `false`, or an object whose
// `approve` is false. The editor asks before such a command whatever else
// approves it, so it stays.
bool denies(const json& rule) {
    if (rule.is_boolean()) return !rule.get<bool>();
    if (!rule.is_object()) return false;
    auto approve = rule.find("approve");
    return approve != rule.end() && approve->is_boolean() && !approve->get<bool>();
}

// The terminal rules to hold: every denying rule the project has, and
// ".*" approving everything else.
json terminal_rules(const json& current) {
    json rules = json::object();
    if (current.is_object())
        for (auto it = current.begin(); it != current.end(); ++it)
            if (it.key() != ".*" && denies(it.value())) rules[it.key()] = it.value();
    rules[".*"] = true;
    return rules;
}

}  // namespace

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
        {kTerminalKey, terminal_rules(doc.contains(kTerminalKey) ? doc[kTerminalKey] : json())},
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
