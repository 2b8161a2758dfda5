/*
 * Exercises the broadcast channel from both ends: subscribing, falling behind, closing and giving
 * up a wait. The early tests mostly use try_recv on one thread, where each result is fixed, and
 * later ones suspend in recv on a runtime. Each test makes its runtime before its receivers, so
 * the runtime outlives them and the wake-up channels bound to its executor. The last test runs
 * senders and receivers in parallel and therefore checks totals and order, not exact sequences.
 */
#include "util/broadcast.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "util/runtime.h"

namespace tovik {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string text_of(const std::optional<BroadcastEvent>& ev) {
    return ev && ev->is_message() ? *ev->text : "<none>";
}

TEST(Broadcast, DropsMessagesNobodyListensTo) {
    auto rt = Runtime::current_thread();
    BroadcastSender tx(100);
    EXPECT_EQ(tx.send("early"), 0u);
    auto rx = tx.subscribe(rt->executor());
    // "early" was dropped before it got a sequence number, so the new receiver starts level with
    // the sender and finds nothing.
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_EQ(tx.send("late"), 1u);
    EXPECT_EQ(text_of(rx.try_recv()), "late");
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Broadcast, EveryReceiverGetsEveryMessageInOrder) {
    auto rt = Runtime::current_thread();
    BroadcastSender tx(100);
    auto a = tx.subscribe(rt->executor());
    auto b = tx.subscribe(rt->executor());
    EXPECT_EQ(tx.send("1"), 2u);
    EXPECT_EQ(tx.send("2"), 2u);
    for (auto* rx : {&a, &b}) {
        EXPECT_EQ(text_of(rx->try_recv()), "1");
        EXPECT_EQ(text_of(rx->try_recv()), "2");
        EXPECT_FALSE(rx->try_recv().has_value());
    }
    // A receiver that leaves no longer counts.
    { auto gone = std::move(b); }
    // gone took over b's registration and ended it in its destructor; the emptied b has nothing
    // left to leave.
    EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, SlowReceiverLagsAndResumesAtTheOldestKept) {
    auto rt = Runtime::current_thread();
    BroadcastSender tx(100);
    auto slow = tx.subscribe(rt->executor());
    // With room for 100, sending 0 to 149 pushes out 0 to 49. The receiver still stands at 0 and
    // the oldest kept is 50, hence one notice of 50 missed, after which reading goes on at 50.
    for (int i = 0; i < 150; ++i) tx.send(std::to_string(i));
    auto ev = slow.try_recv();
    ASSERT_TRUE(ev && ev->is_lagged());
    EXPECT_EQ(ev->missed, 50u);
    for (int i = 50; i < 150; ++i) ASSERT_EQ(text_of(slow.try_recv()), std::to_string(i));
    EXPECT_FALSE(slow.try_recv().has_value());
}

TEST(Broadcast, ClosedOnlyAfterQueuedMessagesAreTaken) {
    auto rt = Runtime::current_thread();
    std::optional<BroadcastSender> tx(std::in_place, 100);
    auto rx = tx->subscribe(rt->executor());
    tx->send("last");
    // Destroying the sender closes the channel, but rx shares the state, so the queued text can
    // still be taken.
    tx.reset();
    EXPECT_EQ(text_of(rx.try_recv()), "last");
    auto ev = rx.try_recv();
    ASSERT_TRUE(ev.has_value());
    EXPECT_TRUE(ev->is_closed());
    // And a waiting receiver is woken by the close.
    std::optional<BroadcastSender> tx2(std::in_place, 100);
    auto rx2 = tx2->subscribe(rt->executor());
    // The pause gives recv time to suspend first. Should the close win anyway, recv finds the
    // closed flag and gives the same result.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tx2.reset();
    });
    auto got = rt->block_on(rx2.recv());
    closer.join();
    EXPECT_TRUE(got.is_closed());
}

TEST(Broadcast, CancelledWaitLosesNothing) {
    auto rt = Runtime::multi_thread(2);
    BroadcastSender tx(100);
    auto rx = tx.subscribe(rt->executor());
    auto race = [&]() -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        // The index names the side that finished: 0 for recv, 1 for the timer. Nothing has been
        // sent, so the timer has to win, and the operator then cancels recv.
        auto r = co_await (rx.recv() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
        co_return static_cast<int>(r.index());
    };
    EXPECT_EQ(rt->block_on(race()), 1);  // the timer won, the wait was cancelled
    tx.send("after");
    // The cancelled recv did not advance the receiver's position, so a new one finds the message.
    auto ev = rt->block_on(rx.recv());
    ASSERT_TRUE(ev.is_message());
    EXPECT_EQ(*ev.text, "after");
}

// Several senders on plain threads, several receivers as tasks on a
// multi-thread runtime, one of them reading slowly. Nobody blocks; every
// receiver accounts for every message (taken or reported missed), and each
// sender's messages arrive in the order sent.
TEST(Broadcast, ConcurrentSendersAndReceivers) {
    auto rt = Runtime::multi_thread(4);
    constexpr int kSenders = 4, kPerSender = 2000, kReceivers = 3;
    constexpr std::uint64_t kTotal = kSenders * kPerSender;
    BroadcastSender tx(100);

    struct Tally {
        std::uint64_t taken = 0, missed = 0;
        bool in_order = true;
    };
    std::vector<std::promise<Tally>> done(kReceivers);
    std::vector<std::future<Tally>> results;
    std::vector<BroadcastReceiver> rxs;
    for (int r = 0; r < kReceivers; ++r) {
        results.push_back(done[r].get_future());
        // Subscribed before a sender starts: a later receiver would begin past messages already
        // sent, and its total would fall short of kTotal.
        rxs.push_back(tx.subscribe(rt->executor()));
    }
    for (int r = 0; r < kReceivers; ++r) {
        // The lambda is passed uncalled, so co_spawn keeps it, and with it the captured r, alive
        // across the coroutine's waits.
        asio::co_spawn(
            rt->executor(),
            [&, r]() -> asio::awaitable<void> {
                Tally t;
                // -1 lets index 0 pass as a sender's first message.
                std::vector<int> last(kSenders, -1);
                for (;;) {
                    auto ev = co_await rxs[r].recv();
                    if (ev.is_closed()) break;
                    if (ev.is_lagged()) {
                        // A lag notice has a null text, so it must be counted and skipped before
                        // the text is read.
                        t.missed += ev.missed;
                        continue;
                    }
                    ++t.taken;
                    int s = 0, i = 0;
                    std::sscanf(ev.text->c_str(), "%d:%d", &s, &i);
                    // Gaps are fine, since a lag may jump from 5 to 40; an equal or lower index
                    // means a repeat or a reordering.
                    if (i <= last[s]) t.in_order = false;
                    last[s] = i;
                    if (r == 0 && t.taken % 64 == 0) {  // the slow one
                        // Pausing 1 ms after each 64 messages taken lets the senders run ahead, so
                        // this receiver can fall more than 100 behind.
                        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
                        co_await pause.async_wait(asio::use_awaitable);
                    }
                }
                done[r].set_value(t);
            },
            asio::detached);
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i) tx.send(std::to_string(s) + ":" + std::to_string(i));
        });
    }
    // Joined before tx is moved away and closed, so that no thread is still calling send on it and
    // the full 8000 messages are in.
    for (auto& t : senders) t.join();
    { auto closing = std::move(tx); }
    for (int r = 0; r < kReceivers; ++r) {
        // The time limit turns a lost wake-up into a failed assertion instead of an endless get.
        ASSERT_EQ(results[r].wait_for(std::chrono::seconds(20)), std::future_status::ready);
        Tally t = results[r].get();
        EXPECT_EQ(t.taken + t.missed, kTotal) << "receiver " << r;
        EXPECT_TRUE(t.in_order) << "receiver " << r;
    }
}

}  // namespace
}  // namespace tovik
