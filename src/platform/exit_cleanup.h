// The one owner of the process's end: of the handlers of the terminating
// signals (SIGTERM, SIGINT, SIGHUP; once a restore step is registered also
// SIGQUIT and the crash signals) and of the console's control events and
// unhandled exceptions on Windows, with a registry of what to put back
// before the process goes. Restore steps (a terminal program's screen and
// modes) run first; then files (the web server's token file, a terminal
// client's port file) are removed, and children the process waits for (the
// terminal launcher's `tmux new-window`, the package managers and
// interpreters of the clean-up) are killed and reaped. All of that happens
// when the process ends through exit_now, a return from main, a
// terminating signal or event, or a crash. A kill -9 leaves them; the
// files' users treat a stale one as worthless.
//
// The handlers are installed by the first registration. A signal the
// process was told to ignore stays ignored until a restore step is
// registered (a terminal program ends when its window closes). A handler
// that was there before (a sanitizer's) gets the signal next.
#pragma once
#include <cstdint>
#include <filesystem>

namespace tovik::platform {

// Registers `path` for removal at exit; at most a handful of files. An
// empty folder may be registered too: it goes after the files (on POSIX;
// a folder that still holds anything stays). The first call installs the
// signal handlers.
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

// True once the process has begun to end (the exit clean-up has started):
// a thread that would start a child or record finished work stops there,
// as the children it waits for are being killed under it. A child
// registered after that is ended by end_child_at_exit itself.
bool exit_begun();

// Registers a step that puts something back (the terminal's screen and
// modes); at most a handful, run in the order registered. On POSIX it must
// be async-signal-safe. Registering the same step twice is one step.
void restore_at_exit(void (*step)());

// What the process does when told to end (SIGHUP, SIGTERM, SIGINT; on
// Windows Ctrl+C, Ctrl+Break, the console closed, log-off and shut-down),
// after the restore steps, files and children: `end` ends the process
// itself (on POSIX with async-signal-safe calls only), in place of the
// system's default end. Crashes keep theirs. The last one set counts.
void end_on_termination(void (*end)());

// Runs the restore steps, removes the registered files and ends the
// registered children now (exit_now calls it).
void run_exit_cleanup();

// Runs the exit clean-up, flushes both standard streams and ends the
// process at once with `code`, without running static destructors or
// joining detached threads.
[[noreturn]] void exit_now(int code);

}  // namespace tovik::platform
