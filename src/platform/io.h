// Whole writes to a file descriptor (POSIX descriptors; the C runtime's on
// Windows): the one loop every writer of a descriptor goes through.
#pragma once
#include <string_view>

namespace tovik::platform {

// Writes all of `bytes` to `fd`, going on after an interrupted or partial
// write and, for a non-blocking descriptor that is full, after waiting up
// to a second for room. 0 once everything is written, else the error number
// of the write that failed (EIO for one that took nothing). Safe to call
// from a signal handler.
int write_all(int fd, std::string_view bytes);

}  // namespace tovik::platform
