/*
 * Exercises CancelToken with coroutines on a local io_context: waiters released by a cancel from
 * another thread, a late wait through a copy, and waits that lose a race against a timer. The
 * coroutines capture locals by reference, so each test drains its context with run() before those
 * locals go.
 */
#include "util/cancel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace tovik {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(CancelToken, WakesEveryWaiterOnceFromAnotherThread) {
    asio::io_context ioc;
    CancelToken token;
    int woke = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await token.wait();
        ++woke;
    };
    for (int i = 0; i < 3; ++i) asio::co_spawn(ioc, waiter(), asio::detached);
    // Runs each waiter up to its wait without blocking, so the cancel below meets three suspended
    // waiters.
    ioc.poll();
    EXPECT_EQ(woke, 0);
    std::thread([&] { token.cancel(); }).join();
    ioc.run();
    EXPECT_EQ(woke, 3);
    EXPECT_TRUE(token.cancelled());
    // A wait after the cancellation completes at once; copies share it.
    CancelToken copy = token;
    // run() left the context stopped when its work ran out; without restart() the next run() would
    // return at once.
    ioc.restart();
    auto late = [&]() -> asio::awaitable<void> {
        co_await copy.wait();
        ++woke;
    };
    asio::co_spawn(ioc, late(), asio::detached);
    ioc.run();
    EXPECT_EQ(woke, 4);
}

TEST(CancelToken, AnAbandonedWaitLeavesNothingBehind) {
    asio::io_context ioc;
    CancelToken token;
    int timer_won = 0;
    auto race = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        auto r = co_await (token.wait() || t.async_wait(asio::use_awaitable));
        // Index 1 is the second operand, the timer.
        if (r.index() == 1) ++timer_won;
    };
    for (int i = 0; i < 50; ++i) asio::co_spawn(ioc, race(), asio::detached);
    ioc.run();
    EXPECT_EQ(timer_won, 50);
    token.cancel();  // nobody waits any more: no stale waiter is touched
    EXPECT_TRUE(token.cancelled());
}

}  // namespace
}  // namespace tovik
