#include "util/notify.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovik {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> Notify::wait() {
    co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> Notify::wait_for(std::chrono::steady_clock::duration timeout) {
    if (try_take()) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto r = co_await (ch_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0;
}

bool Notify::try_take() {
    bool taken = false;
    ch_.try_receive([&](boost::system::error_code) { taken = true; });
    return taken;
}

}  // namespace tovik
