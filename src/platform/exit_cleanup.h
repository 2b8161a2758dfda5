// Files that must not outlive the process (the web server's token file):
// removed when the process ends through exit_now, a return from main or a
// terminating signal (SIGTERM, SIGINT, SIGHUP). A kill -9 leaves them; their users
// treat a stale one as worthless.
//
// Likewise children that must not outlive it: a short helper that the
// process waits for (the terminal launcher's `tmux new-window`) is ended
// and reaped at exit instead of being left to the system.
#pragma once
#include <cstdint>
#include <filesystem>

namespace tovik::platform {

// Registers `path` for removal at exit; at most a handful of files. The
// first call installs the signal handlers.
void remove_at_exit(const std::filesystem::path& path);

// Takes `path` off the list (its owner removed it itself).
void forget_at_exit(const std::filesystem::path& path);

// Registers a child to end at exit; at most a handful. `child` is a handle
// of exactly that process (a pidfd; a process handle on Windows), which the
// caller keeps open until it calls forget_child_at_exit.
void end_child_at_exit(std::intptr_t child);

// Takes the child off the list (it has ended, or its waiter gave it up).
void forget_child_at_exit(std::intptr_t child);

// Removes the registered files and ends the registered children now
// (exit_now calls it).
void run_exit_cleanup();

}  // namespace tovik::platform
