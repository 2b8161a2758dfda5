/*
 * Starts an io_context's worker threads and joins them again. One worker starts at construction;
 * the rest depend on a single once_flag that start_other_workers and shutdown both use, so
 * whichever comes first settles it and no thread is added while shutdown joins.
 */
#include "util/runtime.h"

#include <algorithm>

#include "platform/cpu.h"

namespace tovik {

Runtime::Runtime(unsigned threads, WorkerStart start)
    : ctx_(threads == 0 ? 1 : static_cast<int>(threads)), wanted_workers_(threads), start_(start) {
    // Set before the first worker starts: without the guard, run() would return at once for lack
    // of work.
    guard_.emplace(ctx_.get_executor());
    workers_.reserve(threads);
    if (threads > 0) workers_.emplace_back([this] { ctx_.run(); });
}

void Runtime::start_other_workers() {
    std::call_once(others_started_, [this] {
        while (workers_.size() < wanted_workers_) workers_.emplace_back([this] { ctx_.run(); });
    });
}

std::unique_ptr<Runtime> Runtime::multi_thread(unsigned worker_threads, WorkerStart start) {
    if (worker_threads == 0) {
        worker_threads = std::clamp(platform::usable_cores(), 2u, 8u);
    }
    return std::unique_ptr<Runtime>(new Runtime(worker_threads, start));
}

std::unique_ptr<Runtime> Runtime::current_thread() { return std::unique_ptr<Runtime>(new Runtime(0, WorkerStart::kAtBlockOn)); }

void Runtime::shutdown() {
    // Nothing starts after this: a runtime never used stays at one worker.
    std::call_once(others_started_, [] {});
    guard_.reset();
    ctx_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace tovik
