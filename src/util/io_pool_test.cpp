#include "util/io_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <latch>
#include <memory>

#include "util/runtime.h"

namespace tovik {
namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A connection's task that waits forever and holds the last reference to
// a channel of the runtime's own context.
asio::awaitable<void> hold_until_dropped(std::shared_ptr<Channel> channel, std::latch& waiting) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
    waiting.count_down();
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(ConnectionContexts, TaskStillWaitingAtTheEndIsDroppedWhileTheRuntimeIsWhole) {
    // The connection contexts are made before the channel's service, so the
    // runtime's context ends that service first: the waiting task must be
    // gone by then (the sanitizer build sees a use after free otherwise).
    for (int i = 0; i < 20; ++i) {
        auto rt = Runtime::multi_thread(2);
        asio::io_context& conn = connection_context(rt->context());
        auto channel = std::make_shared<Channel>(rt->executor(), 1);
        std::latch waiting(1);
        asio::co_spawn(conn, hold_until_dropped(std::move(channel), waiting), asio::detached);
        waiting.wait();
        rt.reset();
    }
}

TEST(Runtime, BlockOnStartsEveryWorker) {
    // The task hands four jobs that each wait for the other three to the
    // runtime: they finish only once all four workers run.
    auto rt = Runtime::multi_thread(4);
    std::latch all_in(4);
    std::latch done(4);
    rt->block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 4; ++i) {
            asio::post(ex, [&] {
                all_in.arrive_and_wait();
                done.count_down();
            });
        }
    }());
    done.wait();
}

}  // namespace
}  // namespace tovik
