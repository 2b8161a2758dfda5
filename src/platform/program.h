// Running an outside program to its end without a shell, finding one on the
// search path without starting anything, and telling whether a file is the
// program that is running now.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovik::platform {

struct ProgramOptions {
    // The child's working folder.
    std::filesystem::path cwd = "/";
    // "NAME=value" entries added to the inherited environment; an inherited
    // entry of the same NAME is dropped.
    std::vector<std::string> extra_env;
    // Standard output is read whole into the result; otherwise it goes to
    // /dev/null like standard input and standard error always do.
    bool capture_stdout = false;
};

struct ProgramOutcome {
    int exit_code = -1;  // -1 when the child ended by a signal
    std::string out;     // captured standard output, bytes as written
};

// Starts the executable at the absolute path `exe` with `args` (argv[0] is
// the path), in a session and process group of its own and with no
// descriptor of this process beyond the three standard ones, which are
// /dev/null (or the capture pipe for standard output). Waits for its end
// without a time limit and reaps it; a child still running when this
// process ends is killed then, with its process group, and reaped. The
// group dies with the calling thread even when this process is killed
// (kill -9): a small keeper process leads it and ends it on its parent's
// death. Fails when the child cannot be started, and once this process has
// begun to end (exit_begun).
Result<ProgramOutcome> run_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                   const ProgramOptions& options = {});

// Looks `name` up in the folders of `search_path` (a PATH value), in order.
// Only absolute folders count (an empty or relative entry would mean the
// working folder, which is not ours to trust); the hit must be a regular
// file, following links, that may be executed. A name holding '/' is not
// looked up. Nothing is started.
std::optional<std::filesystem::path> find_on_search_path(std::string_view name, std::string_view search_path);

// The value of PATH, empty when unset.
std::string search_path_value();

// True when `path`, following links, is the same file as the executable of
// this process (same device and inode), also when that file has been
// renamed since the start.
bool is_running_executable(const std::filesystem::path& path);

// True when the process runs with the system administrator's rights
// (effective user id 0).
bool running_as_administrator();

}  // namespace tovik::platform
