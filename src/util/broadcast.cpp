#include "util/broadcast.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace tovik {

namespace asio = boost::asio;

namespace detail {

// One receiver's wake-up signal. Like Notify it keeps at most one stored
// signal; a receiver re-checks the queue after every wake-up, so a stale
// signal costs one extra look and nothing more.
struct BroadcastWaiter {
    explicit BroadcastWaiter(asio::any_io_executor ex, std::uint64_t start)
        : wake(std::move(ex), 1), next(start) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    std::uint64_t next;  // sequence number of the next message to take (under the state's mutex)
};

struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

    std::mutex mu;
    const std::size_t capacity;
    std::deque<std::shared_ptr<const std::string>> queue;  // the newest `capacity` messages
    std::uint64_t next_seq = 0;                            // sequence number of the next message sent
    bool closed = false;
    std::vector<std::shared_ptr<BroadcastWaiter>> waiters;

    std::uint64_t oldest_seq() const { return next_seq - queue.size(); }
};

}  // namespace detail

namespace {

void wake_all(const std::vector<std::shared_ptr<detail::BroadcastWaiter>>& ws) {
    for (const auto& w : ws) w->wake.try_send(boost::system::error_code{});
}

// Takes the receiver's next event under the state's lock.
std::optional<BroadcastEvent> take(detail::BroadcastState& st, detail::BroadcastWaiter& w) {
    std::lock_guard lock(st.mu);
    const std::uint64_t oldest = st.oldest_seq();
    if (w.next < oldest) {
        BroadcastEvent ev{BroadcastEvent::Kind::lagged, nullptr, oldest - w.next};
        w.next = oldest;
        return ev;
    }
    if (w.next < st.next_seq) {
        BroadcastEvent ev{BroadcastEvent::Kind::message, st.queue[w.next - oldest], 0};
        ++w.next;
        return ev;
    }
    if (st.closed) return BroadcastEvent{BroadcastEvent::Kind::closed, nullptr, 0};
    return std::nullopt;
}

}  // namespace

BroadcastSender::BroadcastSender(std::size_t capacity)
    : st_(std::make_shared<detail::BroadcastState>(capacity)) {}

BroadcastSender::~BroadcastSender() { close(); }

BroadcastSender& BroadcastSender::operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
        close();
        st_ = std::move(other.st_);
    }
    return *this;
}

void BroadcastSender::close() {
    if (!st_) return;
    std::vector<std::shared_ptr<detail::BroadcastWaiter>> ws;
    {
        std::lock_guard lock(st_->mu);
        st_->closed = true;
        ws = st_->waiters;
    }
    wake_all(ws);
    st_.reset();
}

std::size_t BroadcastSender::send(std::string text) {
    if (!st_) return 0;
    auto msg = std::make_shared<const std::string>(std::move(text));
    std::vector<std::shared_ptr<detail::BroadcastWaiter>> ws;
    {
        std::lock_guard lock(st_->mu);
        if (st_->waiters.empty()) return 0;
        st_->queue.push_back(std::move(msg));
        ++st_->next_seq;
        if (st_->queue.size() > st_->capacity) st_->queue.pop_front();
        ws = st_->waiters;
    }
    // Woken outside the lock: a receiver resumed by the wake-up may come
    // straight back for the state's mutex.
    wake_all(ws);
    return ws.size();
}

BroadcastReceiver BroadcastSender::subscribe(asio::any_io_executor ex) const {
    std::lock_guard lock(st_->mu);
    auto w = std::make_shared<detail::BroadcastWaiter>(std::move(ex), st_->next_seq);
    st_->waiters.push_back(w);
    return BroadcastReceiver(st_, std::move(w));
}

std::size_t BroadcastSender::receiver_count() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mu);
    return st_->waiters.size();
}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
        leave();
        st_ = std::move(other.st_);
        w_ = std::move(other.w_);
    }
    return *this;
}

BroadcastReceiver::~BroadcastReceiver() { leave(); }

void BroadcastReceiver::leave() {
    if (!st_ || !w_) return;
    {
        std::lock_guard lock(st_->mu);
        auto& ws = st_->waiters;
        ws.erase(std::remove(ws.begin(), ws.end(), w_), ws.end());
        // Nobody left to read the queue: let its memory go.
        if (ws.empty()) st_->queue.clear();
    }
    st_.reset();
    w_.reset();
}

std::optional<BroadcastEvent> BroadcastReceiver::try_recv() {
    if (!st_) return BroadcastEvent{};
    return take(*st_, *w_);
}

asio::awaitable<void> BroadcastReceiver::ready() {
    if (!st_) co_return;
    auto st = st_;
    auto w = w_;
    for (;;) {
        {
            std::lock_guard lock(st->mu);
            // A lag is a message not yet taken, too: next < oldest <= next_seq.
            if (w->next < st->next_seq || st->closed) co_return;
        }
        auto [ec] = co_await w->wake.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // cancelled or closed: the caller looks again
    }
}

asio::awaitable<BroadcastEvent> BroadcastReceiver::recv() {
    if (!st_) co_return BroadcastEvent{};
    // Keep the state alive across the waits even if this object is moved.
    auto st = st_;
    auto w = w_;
    for (;;) {
        if (auto ev = take(*st, *w)) co_return std::move(*ev);
        co_await w->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace tovik
