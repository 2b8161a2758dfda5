// Files and folders only their owner may read: answers typed by the user
// and small secrets. Folders are closed to everyone else (0700 here), files
// readable by the owner only (0600), checked for owner and mode whenever a
// secret is read.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovik::platform {

// Writes `bytes` to a new, uniquely named file beside `path` (created
// exclusively with mode 0600, never through a symbolic link) and renames it
// over `path`. On failure nothing is left behind and `path` is unchanged.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates the folder with mode 0700 when it is missing (its ancestors with
// the usual mode). An existing folder is left as it is.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// True when `dir` is a real folder (not a link) of this user that nobody
// else may enter.
bool is_private_dir(const std::filesystem::path& dir);

// Makes `dir` such a folder (its parent must exist); an existing folder of
// this user is closed to others. False when that cannot be done (another
// owner, a link, no permission).
bool make_private_dir(const std::filesystem::path& dir);

// The content of `path` (at most `max_bytes`) when it is a plain file (not
// a link) of this user that nobody else may read; else nothing.
std::optional<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tovik::platform
