#include "util/cancel.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#include "util/notify.h"

namespace tovik {

namespace asio = boost::asio;

struct CancelToken::State {
    std::mutex mutex;
    bool cancelled = false;
    std::vector<std::shared_ptr<Notify>> waiters;
};

namespace {

// Takes a waiter off the list when its wait ends, however it ends.
struct Registration {
    std::shared_ptr<CancelToken::State> state;
    std::shared_ptr<Notify> waiter;
    ~Registration() {
        std::lock_guard lock(state->mutex);
        auto& w = state->waiters;
        w.erase(std::remove(w.begin(), w.end(), waiter), w.end());
    }
};

}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    std::vector<std::shared_ptr<Notify>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        waiters = state_->waiters;
    }
    for (auto& w : waiters) w->notify();
}

bool CancelToken::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

asio::awaitable<void> CancelToken::wait() const {
    auto waiter = std::make_shared<Notify>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) co_return;
        state_->waiters.push_back(waiter);
    }
    Registration reg{state_, waiter};
    co_await waiter->wait();
}

}  // namespace tovik
