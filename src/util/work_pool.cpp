#include "util/work_pool.h"

#include <algorithm>
#include <thread>

#include "platform/cpu.h"

namespace tovik {

int work_pool_threads() {
    // The caller of run_parallel works beside the pool's threads.
    static const int threads = static_cast<int>(std::clamp(platform::usable_cores(), 2u, 8u) - 1);
    return threads;
}

boost::asio::thread_pool& work_pool() {
    // Never destroyed: a job still running at exit must not meet a joined
    // pool, and exit paths end the process without unwinding its threads.
    static auto* pool = new boost::asio::thread_pool(static_cast<std::size_t>(work_pool_threads()));
    return *pool;
}

}  // namespace tovik
