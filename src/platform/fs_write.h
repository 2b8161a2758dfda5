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

// Creates a new file at `path` holding `bytes`, with exactly the permission
// bits `mode` (the umask does not apply). Nothing is ever replaced: when
// anything already stands at `path` (a dangling symbolic link included), it
// gives false and writes nothing. Gives true once the bytes are on disk; on
// failure no partial file is left behind.
Result<bool> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes,
                                   unsigned mode);

}  // namespace tovik::platform
