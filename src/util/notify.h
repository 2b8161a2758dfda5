// A notifier that keeps at most one stored signal: notify() wakes one
// waiter, or, when nobody waits, is kept for the next wait. Many notify()
// calls without a waiter still store only one signal.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace tovik {

class Notify {
public:
    explicit Notify(boost::asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Safe from any thread.
    void notify();

    // Waits for a signal (or takes the stored one).
    boost::asio::awaitable<void> wait();

    // Waits at most `timeout`; true when a signal was taken.
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

    // Takes a stored signal without waiting; true when there was one.
    bool try_take();

private:
    // The signal itself is the flag; the channel is only the doorbell that
    // resumes a waiter, which then looks at the flag. A wait never cancels
    // a receive on the channel: a cancelled receive leaves Boost 1.81's
    // buffered channel refusing every later try_send while nobody waits,
    // so a signal given between two waits was lost.
    struct State {
        explicit State(boost::asio::any_io_executor ex) : bell(std::move(ex), 1) {}
        std::atomic<bool> signalled{false};
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tovik
