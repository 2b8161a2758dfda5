// The registry of restore steps and of the end on termination, shared by
// exit_cleanup.cpp and its system's file only: plain slots that a signal
// handler reads without locks or heap.
#pragma once

namespace tovik::platform::exit_steps {

using Step = void (*)();

// Adds `step` unless it is there already or the slots are full.
void add(Step step);

// The system's file: installs the handlers a terminal program needs (see
// exit_cleanup.h), unless they are installed already.
void install_terminal_handlers();

// Runs the steps in the order registered. Async-signal-safe.
void run();

// Marks the process's end as begun: from here on no child is started and
// one registered after the children were ended is ended at once.
// Async-signal-safe.
void begin_exit();

// The end on termination, or null.
void set_end(Step end);
Step end();

}  // namespace tovik::platform::exit_steps
