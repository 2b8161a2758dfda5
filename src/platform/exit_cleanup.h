// Files and children that must not outlive the process (the web server's
// token file, an outside program the process waits for): the files are
// removed and the children killed and reaped when the process ends through
// exit_now, a return from main or a terminating signal (SIGTERM, SIGINT,
// SIGHUP). A kill -9 leaves them; the files' users treat a stale one as
// worthless.
#pragma once
#include <filesystem>

namespace tovik::platform {

// Registers `path` for removal at exit; at most a handful of files. The
// first call installs the signal handlers.
void remove_at_exit(const std::filesystem::path& path);

// Takes `path` off the list (its owner removed it itself).
void forget_at_exit(const std::filesystem::path& path);

// Registers a running child that leads a process group of its own: at
// exit the whole group is killed and the child reaped. At most a handful at
// once; the first call installs the signal handlers.
void end_child_at_exit(int pid);

// Takes the child off the list; call it before reaping the child, so that
// its id cannot have been given to another process meanwhile.
void forget_child_at_exit(int pid);

// Removes the registered files and ends the registered children now
// (exit_now calls it).
void run_exit_cleanup();

}  // namespace tovik::platform
