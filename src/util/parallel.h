// Running a few pieces of one job side by side.
#pragma once
#include <functional>

namespace tovik {

// Runs fn(0) .. fn(n - 1), fn(0) on the calling thread and each other one
// on a thread of its own, and returns when all have. When no thread can be
// had, the rest run on the calling thread. The first exception a piece
// threw is thrown again once all have ended.
void run_parallel(int n, const std::function<void(int)>& fn);

}  // namespace tovik
