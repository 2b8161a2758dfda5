// Shared handling of configuration files that belong to other programs (the
// editors' settings, the Copilot CLI's server list): loading them, deciding
// whether a value is already current, and writing a changed file back.
//
// A writer's step is always: load; decide from the loaded document whether
// anything must change; if so, change it in memory and save. A file that
// exists but cannot be read, is not UTF-8, does not parse or is not a JSON
// object is never overwritten.
#pragma once
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tovik::setup {

// Removes `//` line comments and `/* */` block comments that stand outside
// JSON strings. Everything else (white space, line breaks, trailing commas,
// a byte-order mark) stays as it is. The carriage return of a CR LF line
// break that ends a line comment goes with the comment; the line feed stays.
// An unterminated block comment drops the rest of the text.
std::string strip_json_comments(std::string_view text);

// Loads the file at `path` as one JSON object.
// - Nothing at the path: `starting_document`.
// - Empty, or only white space once comments are stripped (when
//   `strip_comments` is on): `starting_document`.
// - Otherwise the text must be valid UTF-8 holding exactly one JSON value
//   (RFC 8259, no byte-order mark, nesting below 128 levels) whose top level
//   is an object; anything else is an error, meaning "leave the file alone".
// Integers that fit 64 bits (signed or unsigned) load as integers, every
// other number as a double; a key given twice keeps its later value.
Result<nlohmann::json> load_config_file(const std::filesystem::path& path, bool strip_comments,
                                        const nlohmann::json& starting_document);

// Parses a configuration text by the rules of `load_config_file` (without
// the file access and the empty-text rule). Any top-level kind is accepted.
Result<nlohmann::json> parse_config_text(std::string_view text);

// The text `save_config_file` writes: two-space indentation, keys in
// ascending byte order, line feeds only, non-ASCII characters as UTF-8, no
// line feed after the closing brace.
std::string dump_config_document(const nlohmann::json& document);

// Creates the file's folder with any missing ancestors and replaces the file
// with `dump_config_document(document)`. The replacement is atomic, keeps
// the old file's permissions and writes through a symbolic link.
Result<void> save_config_file(const std::filesystem::path& path, const nlohmann::json& document);

// `save_config_file` for a file that the user edits by hand and that may
// hold comments, which the rewrite drops. When the file's current text holds
// a comment, its bytes are first kept once as `NAME.mcp-ai-tovik.bak` beside
// `path` (beside the link when `path` is one), with the file's permission
// bits. An existing copy is never replaced. When no copy exists and none can
// be made, the file is not rewritten.
Result<void> save_config_file_with_backup(const std::filesystem::path& path,
                                          const nlohmann::json& document);

// Where `save_config_file_with_backup` keeps the old text of `path`.
std::filesystem::path config_backup_path(const std::filesystem::path& path);

// Whether a configuration value is current. Unlike nlohmann's operator==, an
// integer never equals a floating-point number (86400 != 86400.0), while
// signed and unsigned integers compare by value. Object member order is
// irrelevant, array order is not, strings compare byte for byte.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// Follows a chain of object keys from `document` (`{"mcp", "servers"}`).
// Gives the object at its end, or nullptr when a link is missing or holds
// anything but an object.
const nlohmann::json* find_object_chain(const nlohmann::json& document,
                                        std::initializer_list<std::string_view> chain);

// Like `find_object_chain`, but adds every missing link as an empty object.
// Gives nullptr, changing nothing, when `document` or an existing link is
// not an object: such a file is to be left unchanged.
nlohmann::json* ensure_object_chain(nlohmann::json& document,
                                    std::initializer_list<std::string_view> chain);

}  // namespace tovik::setup
