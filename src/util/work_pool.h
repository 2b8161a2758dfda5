// The process's one pool of threads for CPU-heavy work: the runtime's I/O
// threads hand work over (decoding and re-encoding pictures, hashing a
// download) and await its result, so that they keep serving the page, the
// WebSocket and the MCP stream meanwhile; and `run_parallel` (parallel.h)
// takes its helpers from it. The pool is bounded, so a burst of jobs queues
// instead of starting a thread each.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace tovik {

// The process's pool (created on first use, its threads end with the
// process): one thread fewer than the cores, at least one, at most seven.
boost::asio::thread_pool& work_pool();
int work_pool_threads();

// A job handed to a pool: its value, or the exception it threw, and the
// signal that it is done. `wait()` resumes the awaiting task on the
// executor it was created with.
template <class T>
class PoolJob {
public:
    // Not a coroutine itself: the work is moved straight into the pool's
    // queue (GCC 12 mishandles by-value callable parameters of coroutines).
    template <class F>
    PoolJob(boost::asio::any_io_executor ex, boost::asio::thread_pool& pool, F f)
        : state_(std::make_shared<State>(std::move(ex))) {
        boost::asio::post(pool, [st = state_, f = std::move(f)]() mutable {
            try {
                st->value.emplace(f());
            } catch (...) {
                st->error = std::current_exception();
            }
            st->done.try_send(boost::system::error_code{});
        });
    }

    boost::asio::awaitable<T> wait() { return await_state(state_); }

private:
    struct State {
        explicit State(boost::asio::any_io_executor e) : done(std::move(e), 1) {}
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
        std::optional<T> value;
        std::exception_ptr error;
    };

    static boost::asio::awaitable<T> await_state(std::shared_ptr<State> st) {
        co_await st->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (st->error) std::rethrow_exception(st->error);
        co_return std::move(*st->value);
    }

    std::shared_ptr<State> state_;
};

// Runs `f` on `pool` (the process's pool by default) and resumes the
// awaiting task on `ex` with its value; an exception `f` throws is
// rethrown in the awaiting task.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on_pool(boost::asio::any_io_executor ex, F f) {
    PoolJob<std::invoke_result_t<F>> job(std::move(ex), work_pool(), std::move(f));
    return job.wait();
}

}  // namespace tovik
