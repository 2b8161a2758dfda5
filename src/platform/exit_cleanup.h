// Files and children that must not outlive the process: files (the web
// server's token file) are removed, and children the process waits for (the
// terminal launcher's `tmux new-window`, the package managers and
// interpreters of the clean-up) are killed and reaped, when the process ends
// through exit_now, a return from main or a terminating signal (SIGTERM,
// SIGINT, SIGHUP). A kill -9 leaves them; the files' users treat a stale one
// as worthless.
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
// caller keeps open until it calls forget_child_at_exit. A `group` above 0
// (POSIX: the id of a process group the child leads) is killed whole; its
// caller then reaps the child only after forget_child_at_exit, so the id
// cannot have been given to others meanwhile.
void end_child_at_exit(std::intptr_t child, int group = 0);

// Takes the child off the list (it has ended, or its waiter gave it up).
void forget_child_at_exit(std::intptr_t child);

// Removes the registered files and ends the registered children now
// (exit_now calls it).
void run_exit_cleanup();

// Runs the exit clean-up, flushes both standard streams and ends the
// process at once with `code`, without running static destructors or
// joining detached threads.
[[noreturn]] void exit_now(int code);

}  // namespace tovik::platform
