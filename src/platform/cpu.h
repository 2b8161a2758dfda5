// The processors this process may run on. Thread pools are sized by this,
// not by the machine's count: under `taskset`, a cgroup's cpuset or a job
// object a pool of the machine's size only adds threads that wait their
// turn, each with its stack and its allocator arena.
#pragma once

namespace tovik::platform {

// Processors in this process's affinity set (at least one). Read once; a
// later change of the affinity is not seen.
unsigned usable_cores();

}  // namespace tovik::platform
