// The async runtime: an io_context driven either by a small pool of worker
// threads (the multi-thread runtime) or by the calling thread alone (the
// current-thread runtime). Tasks are C++20 coroutines.
//
// A multi-thread runtime starts one worker when made; the others start at
// the first block_on, or, for a runtime made with WorkerStart::kOnRequest,
// only when start_other_workers() is called (or context() is asked for):
// a server whose first reply needs one thread does not create the rest
// before it.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tovik {

namespace asio = boost::asio;

class Runtime {
public:
    enum class WorkerStart { kAtBlockOn, kOnRequest };

    // `worker_threads` 0 means the default (the cores this process may
    // use, two to eight). A current-thread runtime runs its tasks inside
    // block_on only.
    static std::unique_ptr<Runtime> multi_thread(unsigned worker_threads = 0,
                                                 WorkerStart start = WorkerStart::kAtBlockOn);
    static std::unique_ptr<Runtime> current_thread();

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() {
        start_other_workers();
        return ctx_;
    }
    asio::any_io_executor executor() { return context().get_executor(); }

    // Runs `task` to its end and gives back its value; an exception that
    // escapes the task is rethrown here.
    template <class T>
    T block_on(asio::awaitable<T> task) {
        std::promise<T> promise;
        auto future = promise.get_future();
        if constexpr (std::is_void_v<T>) {
            asio::co_spawn(ctx_, std::move(task), [&promise](std::exception_ptr e) {
                if (e) promise.set_exception(e);
                else promise.set_value();
            });
        } else {
            asio::co_spawn(ctx_, std::move(task), [&promise](std::exception_ptr e, T v) {
                if (e) promise.set_exception(e);
                else promise.set_value(std::move(v));
            });
        }
        // The first worker runs the task while this thread starts the
        // others: the task's first reply need not wait for all of them.
        if (start_ == WorkerStart::kAtBlockOn) start_other_workers();
        drive_until(future);
        return future.get();
    }

    // Starts the workers after the first (once; later calls do nothing).
    // Safe from any thread, a worker's included.
    void start_other_workers();

    // Stops the runtime: pending tasks are dropped at their next suspension
    // point and the worker threads are joined.
    void shutdown();

private:
    Runtime(unsigned threads, WorkerStart start);

    template <class F>
    void drive_until(F& future) {
        if (wanted_workers_ == 0) {
            ctx_.restart();
            while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                if (ctx_.run_one() == 0) ctx_.restart();
            }
        } else {
            future.wait();
        }
    }

    asio::io_context ctx_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::vector<std::thread> workers_;
    unsigned wanted_workers_ = 0;
    WorkerStart start_ = WorkerStart::kAtBlockOn;
    std::once_flag others_started_;
};

}  // namespace tovik
