#include "util/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <latch>
#include <set>
#include <thread>

#include "util/guarded.h"

namespace tovik {
namespace {

asio::awaitable<int> answer() { co_return 42; }

TEST(Runtime, EveryWorkerTakesWork) {
    // Four jobs that each wait for the other three: they finish only if
    // four threads run them side by side.
    auto rt = Runtime::multi_thread(4);
    std::latch all_in(4);
    std::latch done(4);
    Guarded<std::set<std::thread::id>> seen;
    for (int i = 0; i < 4; ++i) {
        asio::post(rt->context(), [&] {
            seen.lock()->insert(std::this_thread::get_id());
            all_in.arrive_and_wait();
            done.count_down();
        });
    }
    done.wait();
    EXPECT_EQ(seen.lock()->size(), 4u);
    EXPECT_EQ(rt->block_on(answer()), 42);
}

TEST(Runtime, StartedAndShutAtOnceJoinsEveryThread) {
    for (int i = 0; i < 50; ++i) {
        auto rt = Runtime::multi_thread(8);
        if (i % 2 == 0) EXPECT_EQ(rt->block_on(answer()), 42);
        rt->shutdown();
        rt->shutdown();  // a second time is harmless
    }
}

TEST(Runtime, CurrentThreadRuntimeRunsTasksInBlockOn) {
    auto rt = Runtime::current_thread();
    EXPECT_EQ(rt->block_on(answer()), 42);
    EXPECT_EQ(rt->block_on(answer()), 42);
}

}  // namespace
}  // namespace tovik
