#include "util/notify.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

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

// A signal given while nobody waits, right after a wait that timed out, is
// kept for the next wait (the first wait's abandoned receive must not eat
// or refuse it).
TEST(Notify, SignalAfterATimedOutWaitIsKept) {
    auto rt = Runtime::multi_thread(2);
    for (int i = 0; i < 200; ++i) {
        Notify n(rt->executor());
        EXPECT_FALSE(rt->block_on(n.wait_for(std::chrono::milliseconds(1))));
        n.notify();
        ASSERT_TRUE(n.try_take()) << "round " << i;
        EXPECT_FALSE(n.try_take());
        n.notify();
        ASSERT_TRUE(rt->block_on(n.wait_for(std::chrono::seconds(60)))) << "round " << i;
    }
}

// A notifier destroyed before its wait's timer has run out is left alone
// by that timer.
TEST(Notify, OutlivedTimerIsHarmless) {
    auto rt = Runtime::multi_thread(2);
    for (int i = 0; i < 50; ++i) {
        auto n = std::make_unique<Notify>(rt->executor());
        std::thread t([&] { n->notify(); });
        // Either the signal or the timeout ends the wait; the other is left over.
        rt->block_on(n->wait_for(std::chrono::milliseconds(1)));
        t.join();
        n.reset();
    }
}

}  // namespace
}  // namespace tovik
