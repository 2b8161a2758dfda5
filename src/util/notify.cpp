#include "util/notify.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovik {

namespace asio = boost::asio;

void Notify::notify() {
    state_->signalled.store(true, std::memory_order_release);
    // A full doorbell already wakes the next waiter, which sees the flag.
    state_->bell.try_send(boost::system::error_code{});
}

bool Notify::try_take() {
    if (!state_->signalled.exchange(false, std::memory_order_acq_rel)) return false;
    // The doorbell of the signal just taken would only cost a waiter an extra look.
    state_->bell.try_receive([](boost::system::error_code) {});
    return true;
}

asio::awaitable<void> Notify::wait() {
    auto st = state_;
    while (!try_take()) co_await st->bell.async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> Notify::wait_for(std::chrono::steady_clock::duration timeout) {
    if (try_take()) co_return true;
    auto st = state_;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    // The timeout rings the doorbell too; the state outlives a handler that
    // runs after this wait (and the notifier) are gone.
    timer.async_wait([st](boost::system::error_code ec) {
        if (!ec) st->bell.try_send(boost::system::error_code{});
    });
    for (;;) {
        co_await st->bell.async_receive(asio::as_tuple(asio::use_awaitable));
        if (try_take()) {
            timer.cancel();
            co_return true;
        }
        // Woken by the timeout, or by a doorbell left from an earlier wait.
        if (timer.expiry() <= asio::steady_timer::clock_type::now()) co_return false;
    }
}

}  // namespace tovik
