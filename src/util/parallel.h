// Running a few pieces of one job side by side.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tovik {

// Runs fn(0) .. fn(n - 1) side by side and returns when all have: the
// calling thread takes pieces, and so do the threads of the process's CPU
// pool (`work_pool`) while they are free. The
// pieces must not wait for each other. The first exception a piece threw
// is thrown again once all have ended.
void run_parallel(int n, const std::function<void(int)>& fn);

// Maps in the pages of a big buffer that is about to be written, in slices
// side by side: a first write to each page costs a fault, and on one
// thread those of tens of megabytes add up. Small buffers are left alone.
void prefault_parallel(void* data, std::size_t size);

// A copy of `text`, whose pages, when it is big, are mapped in that way first.
std::string copy_text(std::string_view text);

}  // namespace tovik
