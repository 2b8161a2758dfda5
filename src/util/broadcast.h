// A broadcast channel of texts: every receiver gets, in order, each message
// sent after it subscribed. The channel keeps at most `capacity` messages;
// a receiver that falls further behind loses the oldest and is told how
// many it missed, so a slow reader never blocks the sender. A message sent
// while nobody is subscribed is dropped. When the sender goes away the
// receivers take what is still queued and then see "closed".
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovik {

namespace detail {
struct BroadcastState;
struct BroadcastWaiter;
}  // namespace detail

struct BroadcastEvent {
    enum class Kind { message, lagged, closed };
    Kind kind = Kind::closed;
    std::shared_ptr<const std::string> text;  // set for `message`
    std::uint64_t missed = 0;                 // set for `lagged`

    bool is_message() const { return kind == Kind::message; }
    bool is_lagged() const { return kind == Kind::lagged; }
    bool is_closed() const { return kind == Kind::closed; }
};

class BroadcastReceiver;

class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity);
    ~BroadcastSender();  // closes the channel
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&& other) noexcept;
    BroadcastSender(const BroadcastSender&) = delete;
    BroadcastSender& operator=(const BroadcastSender&) = delete;

    // Queues `text` for every current receiver and wakes them; never waits.
    // Returns the number of receivers it was queued for (0: dropped).
    // Safe from any thread.
    std::size_t send(std::string text);

    // A new receiver that sees the messages sent from now on. Its waits
    // complete on `ex`.
    BroadcastReceiver subscribe(boost::asio::any_io_executor ex) const;

    std::size_t receiver_count() const;

private:
    void close();
    std::shared_ptr<detail::BroadcastState> st_;
};

class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver();

    // The next event: a message, a lag notice, or closed (after the queued
    // messages were taken). Cancelling the wait (for instance by racing it
    // with a socket read) loses nothing.
    boost::asio::awaitable<BroadcastEvent> recv();

    // The next event if one is ready, without waiting.
    std::optional<BroadcastEvent> try_recv();

    // Waits until an event is ready (try_recv would give one) without
    // taking it; it may also return early. Racing it with another wait and
    // cancelling it loses nothing, so the channel stays the only buffer.
    boost::asio::awaitable<void> ready();

private:
    friend class BroadcastSender;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState> st,
                      std::shared_ptr<detail::BroadcastWaiter> w)
        : st_(std::move(st)), w_(std::move(w)) {}
    void leave();

    std::shared_ptr<detail::BroadcastState> st_;
    std::shared_ptr<detail::BroadcastWaiter> w_;
};

}  // namespace tovik
