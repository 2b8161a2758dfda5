#include "web/ws.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <random>

#include "util/json_text.h"
#include "util/notify.h"
#include "util/time_format.h"
#include "web/server.h"
#include "web/ws_messages.h"

namespace tovik::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<tcp::socket>;

std::string session_sync_message(const FeedbackSession& s) {
    return dump_compact(json{{"type", "session_updated"},
                             {"action", "session_sync"},
                             {"session_info",
                              {{"session_id", s.session_id}, {"project_directory", s.project_directory}, {"summary", s.summary}}},
                             {"message", "会话状态同步"}});
}

namespace {

// Everything the connection task handles arrives in this inbox: frames
// from the reader task and events from the forwarder of the current
// broadcast receiver. The bell only wakes the task; a lost ring loses no
// data, because the queues are checked before every wait. All of it is
// touched on the connection's strand only.
struct Frame {
    enum Kind { kText, kEnd } kind;
    std::string text;
};

struct Inbox {
    explicit Inbox(asio::any_io_executor ex) : bell(ex) {}
    std::deque<Frame> frames;
    std::deque<BroadcastEvent> events;
    Notify bell;
};

// Reads frames for as long as the socket lives. Binary frames and
// protocol pongs are dropped here; protocol pings are answered by the
// WebSocket layer itself.
asio::awaitable<void> read_frames(std::shared_ptr<Socket> ws, std::shared_ptr<Inbox> inbox) {
    while (true) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (!ws->got_text()) continue;
        inbox->frames.push_back({Frame::kText, beast::buffers_to_string(buf.data())});
        inbox->bell.notify();
    }
    inbox->frames.push_back({Frame::kEnd, {}});
    inbox->bell.notify();
}

// Moves one receiver's events into the inbox until its channel closes or
// the connection cancels it.
// `keep` holds the signal that cancels it for as long as it runs.
asio::awaitable<void> forward_events(std::shared_ptr<BroadcastReceiver> rx, std::shared_ptr<Inbox> inbox,
                                     std::shared_ptr<asio::cancellation_signal> keep) {
    while (true) {
        BroadcastEvent ev = co_await rx->recv();
        bool closed = ev.is_closed();
        inbox->events.push_back(std::move(ev));
        inbox->bell.notify();
        if (closed) co_return;
    }
}

std::string keepalive_reply(const char* type) {
    return dump_compact(json{{"type", type}, {"timestamp", now_rfc3339_utc()}});
}

class Connection {
public:
    Connection(std::shared_ptr<Socket> ws, std::shared_ptr<WebServer> server, std::shared_ptr<Inbox> inbox)
        : ws_(std::move(ws)), server_(std::move(server)), inbox_(std::move(inbox)) {}

    ~Connection() { stop_forwarder(); }

    asio::awaitable<void> run() {
        ex_ = co_await asio::this_coro::executor;
        std::string sync;
        {
            auto slot = server_->current_session.lock();
            if (slot->has_value()) attach((*slot)->subscribe(ex_));
        }
        std::string notice = R"({"messageCode":"system.connectionEstablished","type":"connection_established"})";
        co_await send(notice);
        {
            auto slot = server_->current_session.lock();
            sync = slot->has_value() ? session_sync_message(**slot) : R"({"session_info":null,"type":"session_updated"})";
        }
        co_await send(sync);

        std::mt19937 coin{std::random_device{}()};
        while (true) {
            bool frame_ready = !inbox_->frames.empty();
            bool event_ready = !inbox_->events.empty();
            // Both ready: either side, with equal odds.
            if (event_ready && (!frame_ready || (coin() & 1))) {
                BroadcastEvent ev = std::move(inbox_->events.front());
                inbox_->events.pop_front();
                if (!co_await on_broadcast(ev)) co_return;
                continue;
            }
            if (frame_ready) {
                Frame f = std::move(inbox_->frames.front());
                inbox_->frames.pop_front();
                if (f.kind == Frame::kEnd) co_return;
                co_await on_text(std::move(f.text));
                continue;
            }
            if (attached_) {
                co_await inbox_->bell.wait();
            } else {
                // Detached: look for a session after a full second
                // without frames.
                bool woken = co_await inbox_->bell.wait_for(std::chrono::seconds(1));
                if (!woken && inbox_->frames.empty()) co_await reattach();
            }
        }
    }

private:
    void attach(BroadcastReceiver rx) {
        stop_forwarder();
        attached_ = true;
        auto shared = std::make_shared<BroadcastReceiver>(std::move(rx));
        cancel_ = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(ex_, forward_events(shared, inbox_, cancel_),
                       asio::bind_cancellation_slot(cancel_->slot(), asio::detached));
    }

    void stop_forwarder() {
        if (cancel_) cancel_->emit(asio::cancellation_type::terminal);
        cancel_.reset();
        attached_ = false;
    }

    // Own messages: a failed send is ignored.
    asio::awaitable<bool> send(const std::string& text) {
        ws_->text(true);
        auto [ec, n] = co_await ws_->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    asio::awaitable<void> on_text(std::string text) {
        json msg = json::parse(text, nullptr, false);
        if (!msg.is_discarded() && msg.is_object()) {
            auto t = msg.find("type");
            if (t != msg.end() && t->is_string()) {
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
        co_await std::move(handled);
    }

    // False when the connection must end.
    asio::awaitable<bool> on_broadcast(const BroadcastEvent& ev) {
        if (ev.is_message()) co_return co_await send(*ev.text);
        if (ev.is_lagged()) co_return true;
        // Closed: the session was replaced or cleared.
        attached_ = false;
        cancel_.reset();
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
                attach((*slot)->subscribe(ex_));
                sync = session_sync_message(**slot);
            } else {
                stop_forwarder();
            }
        }
        if (sync) co_await send(*sync);
    }

    std::shared_ptr<Socket> ws_;
    std::shared_ptr<WebServer> server_;
    std::shared_ptr<Inbox> inbox_;
    asio::any_io_executor ex_;
    bool attached_ = false;
    std::shared_ptr<asio::cancellation_signal> cancel_;
};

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
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);  // ends the reader
}

}  // namespace

asio::awaitable<void> ws_route_handler(UpgradeRequest up) {
    // One strand for the socket and both tasks of the connection: the
    // reader and the writer never touch the stream at the same time.
    auto strand = asio::make_strand(up.stream.get_executor());
    tcp::socket raw = up.stream.release_socket();
    auto protocol = raw.local_endpoint().protocol();
    auto ws = std::make_shared<Socket>(tcp::socket(strand, protocol, raw.release()));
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
