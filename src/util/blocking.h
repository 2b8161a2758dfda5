// Runs blocking work (a child process, a long file operation) on a plain
// thread of its own and resumes the awaiting task when it is done, so that
// no runtime worker is held up.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

namespace tovik {

namespace detail {

template <class T>
struct BlockingState {
    explicit BlockingState(boost::asio::any_io_executor e) : done(e, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    std::optional<T> value;
};

template <class T>
boost::asio::awaitable<T> await_blocking(std::shared_ptr<BlockingState<T>> st) {
    co_await st->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::move(*st->value);
}

}  // namespace detail

// Not a coroutine itself: the work is moved straight into its thread (GCC
// 12 mishandles by-value callable parameters of coroutines).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::any_io_executor ex, F f) {
    using T = std::invoke_result_t<F>;
    auto st = std::make_shared<detail::BlockingState<T>>(ex);
    std::thread([st, f = std::move(f)]() mutable {
        st->value.emplace(f());
        st->done.try_send(boost::system::error_code{});
    }).detach();
    return detail::await_blocking<T>(std::move(st));
}

}  // namespace tovik
