#include "util/notify.h"

#include <gtest/gtest.h>

#include "util/runtime.h"

namespace tovik {
namespace {

TEST(Notify, KeepsOneStoredSignal) {
    auto rt = Runtime::current_thread();
    Notify n(rt->executor());
    n.notify();
    n.notify();
    EXPECT_TRUE(n.try_take());
    EXPECT_FALSE(n.try_take());
}

TEST(Notify, WaitForTimesOutOrTakesSignal) {
    auto rt = Runtime::multi_thread(2);
    Notify n(rt->executor());
    bool got = rt->block_on(n.wait_for(std::chrono::milliseconds(20)));
    EXPECT_FALSE(got);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n.notify();
    });
    got = rt->block_on(n.wait_for(std::chrono::seconds(5)));
    t.join();
    EXPECT_TRUE(got);
}

}  // namespace
}  // namespace tovik
