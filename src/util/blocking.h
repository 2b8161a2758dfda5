// Runs blocking work (a child process, a long file operation) on a plain
// thread of its own and resumes the awaiting task when it is done, so that
// no runtime worker is held up.
//
// The thread is detached: the runtime may end before the work does (the
// process exits while a child is still waited for). Each runtime has one
// gate, closed under its lock when the runtime shuts down; a thread that
// finds it closed touches nothing of that runtime again, not even to free
// its channel, whose service is gone with the runtime. Lock order: the
// gate's lock, then the channel's own.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "util/guarded.h"

namespace tovik {

namespace detail {

template <class T>
struct BlockingState {
    explicit BlockingState(boost::asio::any_io_executor e) : done(e, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    std::optional<T> value;
};

// Open while its runtime runs; shut down before the runtime's channels
// are, since it is first used after the first channel was made.
class BlockingGate : public boost::asio::execution_context::service {
public:
    using State = Guarded<bool>;  // open
    inline static boost::asio::execution_context::id id;

    explicit BlockingGate(boost::asio::execution_context& ctx)
        : boost::asio::execution_context::service(ctx), state_(std::make_shared<State>(std::in_place, true)) {}
    std::shared_ptr<State> state() const { return state_; }

private:
    void shutdown() override {
        *state_->lock() = false;
    }
    std::shared_ptr<State> state_;
};

// Keeps what a thread held of a runtime that has ended, for the rest of
// the process: freeing it would reach into the ended runtime.
inline void keep_for_good(std::shared_ptr<void> held) {
    static auto* kept = new Guarded<std::vector<std::shared_ptr<void>>>();
    kept->lock()->push_back(std::move(held));
}

// The value is there only once the thread has rung: a wait that was
// called off (the awaiting task was dropped, e.g. a call given up for a
// newer one) ends in the task's own cancellation, and the value, still
// being made, stays the thread's.
template <class T>
boost::asio::awaitable<T> await_blocking(std::shared_ptr<BlockingState<T>> st) {
    auto [ec] = co_await st->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return std::move(*st->value);
}

}  // namespace detail

// Not a coroutine itself: the work is moved straight into its thread (GCC
// 12 mishandles by-value callable parameters of coroutines).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::any_io_executor ex, F f) {
    using T = std::invoke_result_t<F>;
    auto st = std::make_shared<detail::BlockingState<T>>(ex);
    auto gate = boost::asio::use_service<detail::BlockingGate>(boost::asio::query(ex, boost::asio::execution::context))
                    .state();
    std::thread([st, gate = std::move(gate), f = std::move(f)]() mutable {
        st->value.emplace(f());
        auto open = gate->lock();
        if (*open) {
            st->done.try_send(boost::system::error_code{});
            st.reset();
        } else {
            detail::keep_for_good(std::move(st));
        }
    }).detach();
    return detail::await_blocking<T>(std::move(st));
}

}  // namespace tovik
