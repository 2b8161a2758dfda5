// Files that must not outlive the process (the web server's token file):
// removed when the process ends through exit_now, a return from main or a
// terminating signal (SIGTERM, SIGINT, SIGHUP). A kill -9 leaves them; their users
// treat a stale one as worthless.
#pragma once
#include <filesystem>

namespace tovik::platform {

// Registers `path` for removal at exit; at most a handful of files. The
// first call installs the signal handlers.
void remove_at_exit(const std::filesystem::path& path);

// Takes `path` off the list (its owner removed it itself).
void forget_at_exit(const std::filesystem::path& path);

// Removes the registered files now (exit_now calls it).
void run_exit_cleanup();

}  // namespace tovik::platform
