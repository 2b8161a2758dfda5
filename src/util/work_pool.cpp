#include "util/work_pool.h"

#include <algorithm>
#include <thread>

namespace tovik {

boost::asio::thread_pool& work_pool() {
    // Never destroyed: a job still running at exit must not meet a joined
    // pool, and exit paths end the process without unwinding its threads.
    static auto* pool = new boost::asio::thread_pool(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    return *pool;
}

}  // namespace tovik
