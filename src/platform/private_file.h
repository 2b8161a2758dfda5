// Files only their owner may read: answers typed by the user can hold
// secrets.
#pragma once
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace tovik::platform {

// Writes `bytes` to a new, uniquely named file beside `path` (created
// exclusively with mode 0600, never through a symbolic link) and renames it
// over `path`. On failure nothing is left behind and `path` is unchanged.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates the folder with mode 0700 when it is missing (its ancestors with
// the usual mode). An existing folder is left as it is.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tovik::platform
