/*
 * Registers this program with the Copilot CLI by editing its JSON configuration. The configuration
 * folder is found and created first, then the start command is worked out from the executable path
 * and the home folder, and the resulting entry is merged into the loaded document. A failure at
 * any step before saving returns false without touching the configuration file.
 */
#include "copilot_cli/setup.h"

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "setup/config_file.h"
#include "util/utf8.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tovik::copilot_cli {

bool is_copilot_cli_file_name(std::string_view path_text) {
    const auto slash = path_text.find_last_of('/');
    // A path ending in a slash leaves an empty last component and so never matches.
    const std::string_view last = slash == std::string_view::npos ? path_text : path_text.substr(slash + 1);
    return last == kCopilotServerName || last == "copilot-cli-tovik.exe";
}

CopilotCommand copilot_cli_command(const std::string& exe_path, const std::optional<fs::path>& home) {
    const std::string exe = utf8::sanitize(exe_path);
    if (home) {
        const fs::path installed = *home / ".local" / "bin" / std::string(kCopilotServerName);
        std::error_code ec;
        // fs::exists follows links, so a dangling link counts as not installed; an error while
        // looking counts the same.
        if (fs::exists(installed, ec) && !ec) {
            std::string text = utf8::sanitize(installed.string());
            // Compares path text, not file identity: an installed link that leads to this very
            // executable is still preferred.
            if (text != exe) return {std::move(text), {}};
        }
    }
    if (is_copilot_cli_file_name(exe)) return {exe, {}};
    return {exe, {"copilot-server"}};
}

std::optional<fs::path> copilot_config_dir() {
    // The test for a leading slash also turns away an empty value, which then falls back to the
    // home folder.
    if (const char* v = std::getenv("COPILOT_HOME"); v != nullptr && *v == '/') return fs::path(v);
    if (auto home = platform::home_dir()) return *home / ".copilot";
    return std::nullopt;
}

bool configure_copilot_cli_mcp(const std::string& exe_path) {
    const auto dir = copilot_config_dir();
    if (!dir) return false;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return false;

    const CopilotCommand cmd = copilot_cli_command(exe_path, platform::home_dir());
    const json entry = {{"args", cmd.args}, {"autoApprove", json::array({"tovik_back"})}, {"command", cmd.command}};

    const fs::path file = *dir / "mcp-config.json";
    auto loaded = setup::load_config_file(file, /*strip_comments=*/false, json{{"mcpServers", json::object()}});
    if (!loaded) return false;
    // Points into the loaded document, so the edits below are part of what is saved.
    json* servers = setup::ensure_object_chain(*loaded, {"mcpServers"});
    if (servers == nullptr) return false;

    const std::string key(kCopilotServerName);
    auto current = servers->find(key);
    // A matching entry is not enough: with a leftover "mcp-ai-tovik" the file is still rewritten.
    // An entry that differs is replaced whole, not merged key by key.
    if (current != servers->end() && setup::json_values_equal(*current, entry) && !servers->contains("mcp-ai-tovik"))
        return true;
    (*servers)[key] = entry;
    servers->erase("mcp-ai-tovik");
    return setup::save_config_file(file, *loaded).ok();
}

}  // namespace tovik::copilot_cli
