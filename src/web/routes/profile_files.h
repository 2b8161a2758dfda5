// The two files the page keeps in the user's profile: the UI settings and
// the feedback history.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace tovik::web {

// ui_settings.json in the roaming folder's mcp-ai-tovik (fallbacks:
// ~/.config/mcp-ai-tovik, then .config/mcp-ai-tovik below the working folder).
std::filesystem::path settings_file_path();

// session_history.json beside it (fallback: mcp-ai-tovik below the
// working folder).
std::filesystem::path history_file_path();

// Pretty-printed the way both files are written: two-space indent, keys
// ascending, no final line break. Indenting costs bytes at every level, so
// a value whose indented form would be more than four times its compact
// form (plus 64 KiB) is written compact instead: a saved file is never
// more than a small multiple of the body it came from.
std::string pretty_json(const nlohmann::json& value);

// Parses the file as JSON; nothing when it is missing, unreadable, not
// UTF-8, not JSON or nested deeper than kMaxJsonDepth (the file is left as
// it is).
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

// Replaces the file whole: one save at a time per file, through a
// temporary file renamed into place, so a crash or two overlapping saves
// never leave a truncated or mixed file. The error is the system's text.
Result<void> save_file(const std::filesystem::path& path, const std::string& bytes);

// Removes what saves of the two files that were killed midway left behind:
// their temporary files older than a minute. Run when the server starts
// (each save does it for its own file, too).
void remove_stale_save_files();

}  // namespace tovik::web
