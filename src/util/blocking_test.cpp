#include "util/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <string>

#include "util/runtime.h"

namespace tovik {
namespace {

// Fulfils its promise when destroyed: the blocking thread drops its work
// (and what it captured) only after it has finished with the runtime.
struct DoneWhenDropped {
    std::promise<void> dropped;
    ~DoneWhenDropped() { dropped.set_value(); }
};

TEST(RunBlocking, ResumesTheAwaitingTask) {
    auto rt = Runtime::multi_thread(2);
    EXPECT_EQ(rt->block_on(run_blocking(rt->executor(), [] { return 7; })), 7);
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
        // Built outside any coroutine: GCC 12 mishandles class-type
        // parameters taken by value by a coroutine.
        auto work = [released = release.get_future().share(), started, guard = std::move(guard)] {
            started->set_value();
            released.wait();
            return 1;
        };
        asio::co_spawn(rt->context(), run_blocking(rt->executor(), std::move(work)), asio::detached);
        running.wait();
    }
    release.set_value();
    dropped.wait();
}

TEST(RunBlocking, AWaitCalledOffEndsAtOnceAndLeavesTheValueToTheWork) {
    // A task dropped while its work runs (a call given up for a newer one
    // during a launch) ends in its cancellation, at once; it reads no value,
    // which the work makes only later.
    std::promise<void> release;
    auto guard = std::make_shared<DoneWhenDropped>();
    auto dropped = guard->dropped.get_future();
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    std::promise<std::exception_ptr> ended;
    auto outcome = ended.get_future();
    auto rt = Runtime::multi_thread(2);
    auto work = [released = release.get_future().share(), started, guard = std::move(guard)] {
        started->set_value();
        released.wait();
        return std::string(100, 'x');
    };
    asio::cancellation_signal drop;
    asio::co_spawn(rt->context(), run_blocking(rt->executor(), std::move(work)),
                   asio::bind_cancellation_slot(drop.slot(), [&](std::exception_ptr e, std::string value) {
                       if (!e) ADD_FAILURE() << "a value came: " << value.size() << " bytes";
                       ended.set_value(e);
                   }));
    running.wait();
    asio::post(rt->context(), [&] { drop.emit(asio::cancellation_type::terminal); });
    std::exception_ptr e = outcome.get();
    ASSERT_TRUE(e);
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        EXPECT_EQ(err.code(), asio::error::operation_aborted);
    }
    release.set_value();
    dropped.wait();
}

}  // namespace
}  // namespace tovik
