#include "util/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>
#include <memory>

#include "util/runtime.h"

namespace tovik {
namespace {

// Fulfils its promise when destroyed: the blocking thread drops its work
// (and what it captured) only after it has finished with the runtime.
struct DoneWhenDropped {
    std::promise<void> dropped;
    ~DoneWhenDropped() { dropped.set_value(); }
};

asio::awaitable<void> wait_for_work(asio::any_io_executor ex, std::shared_future<void> released,
                                    std::shared_ptr<std::promise<void>> started,
                                    std::shared_ptr<DoneWhenDropped> guard) {
    co_await run_blocking(ex, [released, started, guard] {
        started->set_value();
        released.wait();
        return 1;
    });
}

TEST(RunBlocking, ResumesTheAwaitingTask) {
    auto rt = Runtime::multi_thread(2);
    auto task = [](asio::any_io_executor ex) -> asio::awaitable<int> {
        co_return co_await run_blocking(ex, [] { return 7; });
    };
    EXPECT_EQ(rt->block_on(task(rt->executor())), 7);
}

TEST(RunBlocking, WorkThatOutlivesItsRuntimeEndsQuietly) {
    // The runtime ends while its task still waits for the work (the process
    // exits while a child is waited for); the work then finishes and must
    // not reach into the ended runtime.
    std::promise<void> release;
    auto guard = std::make_shared<DoneWhenDropped>();
    auto dropped = guard->dropped.get_future();
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    {
        auto rt = Runtime::multi_thread(2);
        asio::co_spawn(rt->context(),
                       wait_for_work(rt->executor(), release.get_future().share(), started, std::move(guard)),
                       asio::detached);
        running.wait();
    }
    release.set_value();
    dropped.wait();
}

}  // namespace
}  // namespace tovik
