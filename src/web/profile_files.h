// The two files the page keeps in the user's profile: the UI settings and
// the feedback history.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace tovik::web {

// ui_settings.json in the roaming folder's mcp-ai-tovik (fallbacks:
// ~/.config/mcp-ai-tovik, then .config/mcp-ai-tovik below the working folder).
std::filesystem::path settings_file_path();

// session_history.json beside it (fallback: mcp-ai-tovik below the
// working folder).
std::filesystem::path history_file_path();

// Pretty-printed the way both files are written: two-space indent, keys
// ascending, no final line break.
std::string pretty_json(const nlohmann::json& value);

// Parses the file as JSON; nothing when it is missing, unreadable, not
// UTF-8 or not JSON.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

// Replaces the file whole: one save at a time per file, through a
// temporary file renamed into place, so a crash or two overlapping saves
// never leave a truncated or mixed file. The error is the system's text.
Result<void> save_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tovik::web
