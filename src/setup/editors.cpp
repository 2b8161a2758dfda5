/*
 * Merges a server entry, request limits and an instruction rule into the JSON configuration files
 * of editors. Each step loads its file, compares what is there with what is wanted and saves only
 * on a difference, so the steps hand data to each other solely through the file. VS Code's
 * settings.json goes through three such steps in a row, and one that gives up does not stop the
 * next. Only the server-entry step feeds the result that configure_editors returns.
 */
#include "setup/editors.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <system_error>

#include "platform/paths.h"
#include "setup/config_file.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tovik::setup {
namespace {

constexpr const char* kServerKey = "mcp-ai-tovik";
// The Copilot CLI edition's key, which the VS Code files must not hold.
constexpr const char* kCopilotKey = "copilot-cli-tovik";
constexpr const char* kInstructionsKey = "github.copilot.chat.codeGeneration.instructions";
constexpr const char* kLimitKeys[] = {"chat.agent.maxRequests", "github.copilot.chat.agent.maxRequests"};
// Must stay above kThreshold in request_limit_is_current; otherwise the value just written would
// count as stale and the next run would write the file again.
constexpr std::int64_t kRequestLimit = 100000000;

// Puts `entry` under `chain`.mcp-ai-tovik of `file` (and, for the VS Code
// files, removes the Copilot edition's key beside it). True when written.
bool write_server_entry(const fs::path& file, std::initializer_list<std::string_view> chain, const json& entry,
                        bool drop_copilot_entry) {
    auto doc = load_config_file(file, /*strip_comments=*/true, json::object());
    if (!doc) return false;
    // A missing chain or entry falls through to the write. So does a current entry that still has
    // the Copilot key beside it when that key is to be dropped.
    if (const json* servers = find_object_chain(*doc, chain)) {
        auto it = servers->find(kServerKey);
        if (it != servers->end() && json_values_equal(*it, entry) &&
            !(drop_copilot_entry && servers->contains(kCopilotKey)))
            return false;
    }
    json* servers = ensure_object_chain(*doc, chain);
    // Returning before the save leaves the file as it was when the chain cannot be used.
    if (servers == nullptr) return false;
    (*servers)[kServerKey] = entry;
    if (drop_copilot_entry) servers->erase(kCopilotKey);
    return save_config_file_with_backup(file, *doc).ok();
}

void raise_request_limits(const fs::path& settings) {
    auto doc = load_config_file(settings, /*strip_comments=*/true, json::object());
    if (!doc) return;
    bool changed = false;
    for (const char* key : kLimitKeys) {
        auto it = doc->find(key);
        if (it != doc->end() && request_limit_is_current(*it)) continue;
        (*doc)[key] = kRequestLimit;
        changed = true;
    }
    if (changed) (void)save_config_file_with_backup(settings, *doc);
}

// True only for an array with exactly one own item whose text equals the constant; its position
// does not matter. is_own_rule_item has already checked that `text` is a string, which at() and
// get_ref() rely on.
bool rule_is_current(const json& instructions) {
    if (!instructions.is_array()) return false;
    const json* own = nullptr;
    for (const json& item : instructions) {
        if (!is_own_rule_item(item)) continue;
        if (own != nullptr) return false;  // more than one
        own = &item;
    }
    return own != nullptr && own->at("text").get_ref<const std::string&>() == WORKFLOW_RULE_TEXT;
}

void add_workflow_rule(const fs::path& settings) {
    auto doc = load_config_file(settings, /*strip_comments=*/true, json::object());
    if (!doc) return;
    auto it = doc->find(kInstructionsKey);
    if (it != doc->end() && rule_is_current(*it)) return;
    json item = {{"text", WORKFLOW_RULE_TEXT}};
    if (it != doc->end() && it->is_array()) {
        // Removal has to come before the append, because the new item would match is_own_rule_item
        // too. [rule, user, rule] becomes [user], then [user, rule].
        remove_marked_instruction_rules(*it);
        it->push_back(std::move(item));
    } else {
        (*doc)[kInstructionsKey] = json::array({std::move(item)});
    }
    (void)save_config_file_with_backup(settings, *doc);
}

bool something_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

}  // namespace

json full_server_entry(const std::string& command) {
    return {{"args", json::array({"server"})},
            {"autoApprove", json::array({"tovik_back"})},
            {"command", command},
            {"timeout", 86400},
            {"type", "stdio"}};
}

json short_server_entry(const std::string& command) {
    return {{"args", json::array({"server"})}, {"command", command}, {"type", "stdio"}};
}

bool request_limit_is_current(const json& value) {
    constexpr std::int64_t kThreshold = 99999999;
    // is_number_integer() is also true for unsigned values, so these are taken first and compared
    // as unsigned, without a narrowing conversion. 9223372036854775808 is one past the signed
    // maximum and gives false.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
               v > static_cast<std::uint64_t>(kThreshold);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>() > kThreshold;
    return false;
}

bool is_own_rule_item(const json& item) {
    if (!item.is_object()) return false;
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) return false;
    const std::string& s = text->get_ref<const std::string&>();
    // The rule text does not contain the server key, so it is recognised by equality; the search
    // catches other wordings that name the key.
    return s == WORKFLOW_RULE_TEXT || s.find(kServerKey) != std::string::npos;
}

std::size_t remove_marked_instruction_rules(json& instructions) {
    if (!instructions.is_array()) return 0;
    json kept = json::array();
    std::size_t removed = 0;
    for (json& item : instructions) {
        if (is_own_rule_item(item)) ++removed;
        else kept.push_back(std::move(item));
    }
    // Kept items were moved out of the old array, so it must be replaced even when nothing was
    // removed.
    instructions = std::move(kept);
    return removed;
}

bool configure_visual_studio_mcp(const std::optional<fs::path>& profile, const std::string& command) {
    if (!profile) return false;
    // Visual Studio also starts the Copilot edition's entry: it stays.
    return write_server_entry(*profile / ".mcp.json", {"servers"}, full_server_entry(command),
                              /*drop_copilot_entry=*/false);
}

bool configure_editors(const std::optional<fs::path>& roaming, const std::optional<fs::path>& profile,
                       const std::string& command) {
    // Collected with `|=`, which does not short-circuit: a step still runs after an earlier one
    // has written.
    bool wrote = false;
    if (roaming) {
        for (const char* editor : {"Code", "Code - Insiders"}) {
            const fs::path user = *roaming / editor / "User";
            if (!something_at(user) && !something_at(*roaming / editor)) continue;
            // Each step loads its file anew and sees what the one before wrote.
            wrote |= write_server_entry(user / "mcp.json", {"servers"}, full_server_entry(command), true);
            const fs::path settings = user / "settings.json";
            wrote |= write_server_entry(settings, {"mcp", "servers"}, short_server_entry(command), true);
            raise_request_limits(settings);
            add_workflow_rule(settings);
        }
    }
    wrote |= configure_visual_studio_mcp(profile, command);
    return wrote;
}

bool configure_vscode_mcp(const std::string& command) {
    return configure_editors(platform::roaming_data_dir(), platform::home_dir(), command);
}

}  // namespace tovik::setup
