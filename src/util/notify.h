// A notifier that keeps at most one stored signal: notify() wakes one
// waiter, or, when nobody waits, is kept for the next wait. Many notify()
// calls without a waiter still store only one signal.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>

namespace tovik {

class Notify {
public:
    explicit Notify(boost::asio::any_io_executor ex) : ch_(ex, 1) {}

    // Safe from any thread.
    void notify() { ch_.try_send(boost::system::error_code{}); }

    // Waits for a signal (or takes the stored one).
    boost::asio::awaitable<void> wait();

    // Waits at most `timeout`; true when a signal was taken.
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

    // Takes a stored signal without waiting; true when there was one.
    bool try_take();

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace tovik
