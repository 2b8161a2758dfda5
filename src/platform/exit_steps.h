// The registry of restore steps and of the end on termination, shared by
// exit_cleanup_posix.cpp and exit_cleanup_win32.cpp only: plain slots that
// a signal handler reads without locks or heap. Registration is serialized
// by the caller's lock.
#pragma once

namespace tovik::platform::exit_steps {

using Step = void (*)();

// Adds `step` unless it is there already or the slots are full.
void add(Step step);

// Runs the steps in the order registered. Async-signal-safe.
void run();

// The end on termination, or null.
void set_end(Step end);
Step end();

}  // namespace tovik::platform::exit_steps
