/*
 * Keeps a flag and a list of waiting tasks behind one lock, shared by the copies of a token. A
 * wait lists its own Notify and sleeps on it; the first cancel sets the flag and wakes those
 * listed.
 */
#include "util/cancel.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <vector>

#include "util/guarded.h"
#include "util/notify.h"

namespace tovik {

namespace asio = boost::asio;

struct CancelToken::State {
    struct Shared {
        bool cancelled = false;
        std::vector<std::shared_ptr<Notify>> waiters;
    };
    Guarded<Shared> shared;
};

namespace {

// Takes a waiter off the list when its wait ends, however it ends.
struct Registration {
    std::shared_ptr<CancelToken::State> state;
    std::shared_ptr<Notify> waiter;
    ~Registration() {
        auto shared = state->shared.lock();
        auto& w = shared->waiters;
        w.erase(std::remove(w.begin(), w.end(), waiter), w.end());
    }
};

}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    std::vector<std::shared_ptr<Notify>> waiters;
    {
        auto shared = state_->shared.lock();
        if (shared->cancelled) return;
        shared->cancelled = true;
        waiters = shared->waiters;
    }
    // Woken after the lock is released, because a resumed task soon needs it in ~Registration.
    for (auto& w : waiters) w->notify();
}

bool CancelToken::cancelled() const {
    return state_->shared.lock()->cancelled;
}

asio::awaitable<void> CancelToken::wait() const {
    auto waiter = std::make_shared<Notify>(co_await asio::this_coro::executor);
    {
        // Testing the flag and joining the list under one lock leaves no gap: a cancel is either
        // seen here or finds the waiter listed.
        auto shared = state_->shared.lock();
        if (shared->cancelled) co_return;
        shared->waiters.push_back(waiter);
    }
    // Made after the lock's scope, since its destructor locks again; it also runs when the wait is
    // abandoned.
    Registration reg{state_, waiter};
    co_await waiter->wait();
}

}  // namespace tovik
