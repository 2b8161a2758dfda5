#include "util/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cpu.h"
#include "platform/memory.h"
#include "util/work_pool.h"

namespace tovik {

namespace {

// One call's pieces, taken one by one by the caller and by whichever pool
// threads are free. What a piece throws is kept for the caller.
struct Job {
    const std::function<void(int)>* fn = nullptr;
    int n = 0;
    std::atomic<int> next{0};
    std::vector<std::exception_ptr> failures;
    std::mutex mu;
    std::condition_variable all_done;
    int done = 0;  // under mu

    // Runs pieces until none is left to take; true when it ran any.
    void work() {
        for (int i; (i = next.fetch_add(1)) < n;) {
            try {
                (*fn)(i);
            } catch (...) {
                failures[static_cast<std::size_t>(i)] = std::current_exception();
            }
            std::lock_guard lock(mu);
            if (++done == n) all_done.notify_all();
        }
    }
};

}  // namespace

void run_parallel(int n, const std::function<void(int)>& fn) {
    if (n <= 0) return;
    if (n == 1) {
        fn(0);
        return;
    }
    auto job = std::make_shared<Job>();
    job->fn = &fn;
    job->n = n;
    job->failures.resize(static_cast<std::size_t>(n));
    // Helpers from the process's CPU pool; one that starts after the
    // pieces are gone returns at once.
    const int helpers = std::min(n - 1, work_pool_threads());
    for (int i = 0; i < helpers; ++i) boost::asio::post(work_pool(), [job] { job->work(); });
    // The caller takes pieces too, so the job ends even when every pool
    // thread is busy elsewhere (or is running the piece that called this).
    job->work();
    {
        std::unique_lock lock(job->mu);
        job->all_done.wait(lock, [&] { return job->done == n; });
    }
    for (auto& f : job->failures)
        if (f) std::rethrow_exception(f);
}

void prefault_parallel(void* data, std::size_t size) {
    constexpr std::size_t kSlice = 4u << 20;
    if (size < kSlice) return;
    const int slices = static_cast<int>(
        std::clamp<std::size_t>(std::min<std::size_t>(platform::usable_cores(), size / kSlice), 1, 8));
    auto* bytes = static_cast<unsigned char*>(data);
    run_parallel(slices, [&](int i) {
        const std::size_t from = size * static_cast<std::size_t>(i) / static_cast<std::size_t>(slices);
        const std::size_t to = size * static_cast<std::size_t>(i + 1) / static_cast<std::size_t>(slices);
        platform::prefault(bytes + from, to - from);
    });
}

std::string copy_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    prefault_parallel(out.data(), text.size());
    out.assign(text);
    return out;
}

}  // namespace tovik
