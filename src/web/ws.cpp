#include "web/ws.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <stdexcept>
#include <random>

#include "util/json_text.h"
#include "util/notify.h"
#include "util/time_format.h"
#include "web/server.h"
#include "web/http/upgrade.h"
#include "web/http/ws_frames.h"
#include "web/ws_messages.h"

namespace tovik::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

// The socket under the WebSocket layer, with the frame-size check on what
// the peer sends: a frame over 64 MiB fails the read on its header.
template <class Next>
class GuardedStream {
public:
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit GuardedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                             std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    next_.async_read_some(buffers, std::move(self));
                    return;
                }
                std::size_t left = ec ? 0 : n;
                for (auto it = asio::buffer_sequence_begin(buffers); left > 0 && it != asio::buffer_sequence_end(buffers);
                     ++it) {
                    asio::mutable_buffer b = *it;
                    const std::size_t k = std::min(b.size(), left);
                    if (!guard_.feed(static_cast<const unsigned char*>(b.data()), k)) {
                        ec = websocket::error::message_too_big;
                        break;
                    }
                    left -= k;
                }
                self.complete(ec, ec ? 0 : n);
            },
            token, next_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    Next next_;
    FrameSizeGuard guard_{kMaxWsFrame};
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, GuardedStream<Next>& s, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, GuardedStream<Next>& s, boost::system::error_code& ec) {
    using websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

// The room all connections share for messages being read (kMaxWsBuffered).
class SharedRoom {
public:
    explicit SharedRoom(std::size_t limit) : limit_(limit) {}
    bool take(std::size_t n) {
        std::size_t used = used_.load();
        do {
            if (n > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + n));
        return true;
    }
    void give(std::size_t n) { used_.fetch_sub(n); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

SharedRoom& message_room() {
    static SharedRoom room(kMaxWsBuffered);
    return room;
}

// A message buffer that grows only with room taken from message_room():
// without room, prepare() throws std::length_error, which the WebSocket
// read turns into buffer_overflow. The room goes back when the buffer ends.
class RoomedBuffer {
public:
    using const_buffers_type = beast::flat_buffer::const_buffers_type;
    using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

    RoomedBuffer() = default;
    RoomedBuffer(const RoomedBuffer&) = delete;
    RoomedBuffer& operator=(const RoomedBuffer&) = delete;
    ~RoomedBuffer() { message_room().give(held_); }

    std::size_t size() const noexcept { return buf_.size(); }
    std::size_t max_size() const noexcept { return kMaxWsMessage; }
    std::size_t capacity() const noexcept { return buf_.capacity(); }
    const_buffers_type data() const noexcept { return buf_.data(); }
    const_buffers_type cdata() const noexcept { return buf_.cdata(); }
    mutable_buffers_type data() noexcept { return buf_.data(); }
    mutable_buffers_type prepare(std::size_t n) {
        const std::size_t need = buf_.size() + n;
        if (need > held_) {
            if (!message_room().take(need - held_)) throw std::length_error("WebSocket message room used up");
            held_ = need;
        }
        return buf_.prepare(n);
    }
    void commit(std::size_t n) noexcept { buf_.commit(n); }
    void consume(std::size_t n) noexcept { buf_.consume(n); }

private:
    beast::flat_buffer buf_;
    std::size_t held_ = 0;
};

}  // namespace

using Socket = websocket::stream<GuardedStream<tcp::socket>>;

std::string session_sync_message(const FeedbackSession& s) {
    return dump_compact(json{{"type", "session_updated"},
                             {"action", "session_sync"},
                             {"session_info",
                              {{"session_id", s.session_id}, {"project_directory", s.project_directory}, {"summary", s.summary}}},
                             {"message", "会话状态同步"}});
}

namespace {

// Frames from the reader task wait here for the connection task. The
// inbox holds at most kInboxFrames: then the reader stops reading, so a peer
// that sends faster than the connection handles (or that never reads the
// replies, which blocks the connection's sends) is held back by TCP. The
// bells only wake; the queue is looked at before every wait, so a lost ring
// loses nothing. All of it is touched on the connection's strand only.
struct Frame {
    enum Kind { kText, kEnd } kind;
    std::string text;
};

constexpr std::size_t kInboxFrames = 1;

struct Inbox {
    explicit Inbox(asio::any_io_executor ex) : bell(ex), space(ex) {}
    std::deque<Frame> frames;
    Notify bell;   // a frame arrived
    Notify space;  // a frame was taken, or the connection ended
    bool ended = false;
    bool too_big = false;  // a message found no room (kMaxWsBuffered)
};

// Reads frames for as long as the socket lives and the inbox has room.
// Binary frames and protocol pongs are dropped here; protocol pings are
// answered by the WebSocket layer itself.
asio::awaitable<void> read_frames(std::shared_ptr<Socket> ws, std::shared_ptr<Inbox> inbox) {
    while (!inbox->ended) {
        if (inbox->frames.size() >= kInboxFrames) {
            co_await inbox->space.wait();
            continue;
        }
        std::string text;
        {
            RoomedBuffer buf;
            auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (ec == websocket::error::buffer_overflow) {
                // No room for this message among all connections' messages:
                // the connection ends with 1009 once its task has stopped.
                inbox->too_big = true;
                break;
            }
            if (ec) break;
            if (!ws->got_text()) continue;
            text = beast::buffers_to_string(buf.data());
        }
        inbox->frames.push_back({Frame::kText, std::move(text)});
        inbox->bell.notify();
    }
    inbox->frames.push_back({Frame::kEnd, {}});
    inbox->bell.notify();
}

std::string keepalive_reply(const char* type) {
    return dump_compact(json{{"type", type}, {"timestamp", now_rfc3339_utc()}});
}

class Connection {
public:
    Connection(std::shared_ptr<Socket> ws, std::shared_ptr<WebServer> server, std::shared_ptr<Inbox> inbox)
        : ws_(std::move(ws)), server_(std::move(server)), inbox_(std::move(inbox)) {}

    asio::awaitable<void> run() {
        ex_ = co_await asio::this_coro::executor;
        std::string sync;
        {
            auto slot = server_->current_session.lock();
            if (slot->has_value()) rx_.emplace((*slot)->subscribe(ex_));
        }
        std::string notice = R"({"messageCode":"system.connectionEstablished","type":"connection_established"})";
        co_await send(notice);
        {
            auto slot = server_->current_session.lock();
            sync = slot->has_value() ? session_sync_message(**slot) : R"({"session_info":null,"type":"session_updated"})";
        }
        co_await send(sync);

        // The broadcast receiver is the only buffer of broadcasts: at most
        // one event is taken out of it ahead of its turn.
        std::optional<BroadcastEvent> held;
        std::mt19937 coin{std::random_device{}()};
        while (true) {
            if (!held && rx_) held = rx_->try_recv();
            const bool frame_ready = !inbox_->frames.empty();
            // Both ready: either side, with equal odds.
            if (held && (!frame_ready || (coin() & 1))) {
                BroadcastEvent ev = std::move(*held);
                held.reset();
                if (!co_await on_broadcast(ev)) co_return;
                continue;
            }
            if (frame_ready) {
                Frame f = std::move(inbox_->frames.front());
                inbox_->frames.pop_front();
                inbox_->space.notify();
                if (f.kind == Frame::kEnd) co_return;
                co_await on_text(std::move(f.text));
                continue;
            }
            if (rx_) {
                // Named first: GCC 12 mishandles temporaries in co_await.
                auto frame = inbox_->bell.wait();
                auto broadcast = rx_->ready();
                co_await (std::move(frame) || std::move(broadcast));
            } else {
                // Detached: look for a session after a full second
                // without frames.
                bool woken = co_await inbox_->bell.wait_for(std::chrono::seconds(1));
                if (!woken && inbox_->frames.empty()) co_await reattach();
            }
        }
    }

private:
    // Own messages: a failed send is ignored.
    asio::awaitable<bool> send(const std::string& text) {
        ws_->text(true);
        auto [ec, n] = co_await ws_->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    asio::awaitable<void> on_text(std::string text) {
        // Too deep to read safely counts as not JSON: the handler drops it.
        auto parsed = parse_json_bounded(text);
        if (parsed && parsed.value.is_object()) {
            auto t = parsed.value.find("type");
            if (t != parsed.value.end() && t->is_string()) {
                const std::string& type = t->get_ref<const std::string&>();
                // (Built before the co_await: GCC 12 mishandles temporaries
                // inside co_await expressions.)
                if (type == "ping") {
                    std::string reply = keepalive_reply("pong");
                    co_await send(reply);
                    co_return;
                }
                if (type == "pong") co_return;
                if (type == "heartbeat") {
                    std::string reply = keepalive_reply("heartbeat_response");
                    co_await send(reply);
                    co_return;
                }
            }
        }
        auto handled = handle_ws_message(std::move(text), server_);
        std::optional<std::string> reply = co_await std::move(handled);
        if (reply) co_await send(*reply);
    }

    // False when the connection must end.
    asio::awaitable<bool> on_broadcast(const BroadcastEvent& ev) {
        if (ev.is_message()) co_return co_await send(*ev.text);
        if (ev.is_lagged()) co_return true;
        // Closed: the session was replaced or cleared.
        rx_.reset();
        asio::steady_timer pause(ex_, std::chrono::milliseconds(300));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await reattach();
        co_return true;
    }

    asio::awaitable<void> reattach() {
        std::optional<std::string> sync;
        {
            auto slot = server_->current_session.lock();
            if (slot->has_value()) {
                rx_.emplace((*slot)->subscribe(ex_));
                sync = session_sync_message(**slot);
            } else {
                rx_.reset();
            }
        }
        if (sync) co_await send(*sync);
    }

    std::shared_ptr<Socket> ws_;
    std::shared_ptr<WebServer> server_;
    std::shared_ptr<Inbox> inbox_;
    asio::any_io_executor ex_;
    std::optional<BroadcastReceiver> rx_;
};

// Ends a connection whose message found no room: the close frame with 1009
// (written here, as the WebSocket layer counts the refused read as a
// failed stream and sends nothing more), then, for a moment, what the peer
// still sends is swallowed so that it reads the close instead of a reset.
asio::awaitable<void> close_too_big(tcp::socket& sock) {
    static constexpr unsigned char kClose1009[] = {0x88, 0x02, 0x03, 0xF1};
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kClose1009), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(2));
    auto drain = [&sock]() -> asio::awaitable<void> {
        char sink[16384];
        for (;;) {
            auto [rec, n] = co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (rec) co_return;
        }
    };
    co_await (drain() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
}

asio::awaitable<void> handle_ws_connection(std::shared_ptr<Socket> ws, std::shared_ptr<WebServer> server) {
    auto ex = co_await asio::this_coro::executor;
    server->ws_connections.fetch_add(1);
    auto inbox = std::make_shared<Inbox>(ex);
    asio::co_spawn(ex, read_frames(ws, inbox), asio::detached);
    try {
        Connection conn(ws, server, inbox);
        auto running = conn.run();
        co_await std::move(running);
    } catch (...) {
    }
    server->ws_connections.fetch_sub(1);
    inbox->ended = true;
    inbox->space.notify();  // a reader waiting for room ends
    if (inbox->too_big) co_await close_too_big(beast::get_lowest_layer(*ws));
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);  // a reader in a read ends
}

}  // namespace

asio::awaitable<void> ws_route_handler(UpgradeRequest up) {
    // One strand for the socket and both tasks of the connection: the
    // reader and the writer never touch the stream at the same time.
    auto strand = asio::make_strand(up.stream.get_executor());
    tcp::socket raw = up.stream.release_socket();
    auto protocol = raw.local_endpoint().protocol();
    // Handing the native socket over fails where the system cannot detach
    // it from its completion port (Windows before 8.1, Wine): there the
    // socket keeps its executor, and the tasks, which run on the strand,
    // still never touch it at the same time.
    boost::system::error_code release_error;
    auto native = raw.release(release_error);
    auto ws = release_error ? std::make_shared<Socket>(std::move(raw))
                            : std::make_shared<Socket>(tcp::socket(strand, protocol, native));
    ws->read_message_max(kMaxWsMessage);
    ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(beast::http::field::server, "mcp-ai-tovik");
    }));
    auto accepted = [](std::shared_ptr<Socket> ws, Request req, std::shared_ptr<WebServer> server) -> asio::awaitable<void> {
        auto [e] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (e) co_return;  // a failed upgrade: no task, no count
        co_await handle_ws_connection(std::move(ws), std::move(server));
    };
    asio::co_spawn(strand, accepted(ws, std::move(up.req), std::move(up.state)), asio::detached);
    co_return;
}

}  // namespace tovik::web
