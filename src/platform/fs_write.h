// Replacing a file's content so that readers and a crash only ever see the
// old bytes or the new ones, never a mixture or half a file.
#pragma once
#include <chrono>
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace tovik::platform {

// Writes `bytes` to a uniquely named temporary file in the folder of the
// file and renames it over the file. An existing file keeps its permission
// bits (and, where the process may set them, its owner and group); a new
// file gets the usual permissions of a freshly created file. When `path` is
// a symbolic link (or a chain of them), the file it finally points to is
// replaced and the link stays a link. The folder must already exist. On
// failure the file is as it was and no temporary file is left behind.
// Concurrent writers never share a temporary file: the last rename wins.
// Temporary files are named ".{file name}.tmp-{pid}-{n}-{random}"; those
// that a killed writer left and that are older than a minute are removed
// first.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Removes this user's temporary files of `path` (the pattern above, plain
// files only) last changed more than `age` ago. Errors are ignored.
void remove_stale_temp_files(const std::filesystem::path& path, std::chrono::seconds age);

}  // namespace tovik::platform
