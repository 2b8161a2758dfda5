// Small secrets kept in files that only this user can read: a folder
// closed to everyone else (0700 here) and files readable by the owner only
// (0600), checked for owner and mode whenever they are read.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tovik::platform {

// True when `dir` is a real folder (not a link) of this user that nobody
// else may enter.
bool is_private_dir(const std::filesystem::path& dir);

// Makes `dir` such a folder (its parent must exist); an existing folder of
// this user is closed to others. False when that cannot be done (another
// owner, a link, no permission).
bool make_private_dir(const std::filesystem::path& dir);

// Replaces `path` (in a private folder) with `bytes`, readable by the owner
// only, through a temporary file renamed into place.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The content of `path` (at most `max_bytes`) when it is a plain file (not
// a link) of this user that nobody else may read; else nothing.
std::optional<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tovik::platform
