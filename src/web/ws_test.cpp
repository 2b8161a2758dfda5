// The page's WebSocket connection on the real server: what it sends when a
// page attaches, the keep-alives it answers itself, the frames it drops
// without dropping the connection, the session's broadcasts it forwards,
// the new session it attaches to when the old one is replaced, and the
// frames that end it (text that is not UTF-8, a frame over the limit).
#include "web/ws.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <string>

#include "web/http/token.h"
#include "web/http/ws_frames.h"
#include "web/session.h"
#include "web/test_http.h"

namespace tovik::web {
namespace {

namespace websocket = boost::beast::websocket;
using nlohmann::json;
using testing::ServerFixture;

// A page's end of /ws: the handshake with the host, origin and token a
// page of this server sends, then blocking reads and writes.
class PageSocket {
public:
    explicit PageSocket(std::uint16_t port) : ws_(ctx_) {
        ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        const std::string host = "127.0.0.1:" + std::to_string(port);
        ws_.set_option(websocket::stream_base::decorator([host](websocket::request_type& req) {
            req.set(boost::beast::http::field::origin, "http://" + host);
        }));
        websocket::response_type res;
        ws_.handshake(res, host, "/ws?token=" + process_token());
        server_header_ = std::string(res[boost::beast::http::field::server]);
    }

    json read() {
        boost::beast::flat_buffer buf;
        ws_.read(buf);
        EXPECT_TRUE(ws_.got_text());
        return json::parse(boost::beast::buffers_to_string(buf.data()));
    }
    void send_text(const std::string& text) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }
    void send_binary(const std::string& bytes) {
        ws_.binary(true);
        ws_.write(boost::asio::buffer(bytes));
    }
    // The connection's two opening messages.
    std::pair<json, json> read_greeting() {
        json first = read();
        json second = read();
        return {first, second};
    }

    websocket::stream<boost::asio::ip::tcp::socket>& stream() { return ws_; }
    const std::string& server_header() const { return server_header_; }

private:
    boost::asio::io_context ctx_;
    websocket::stream<boost::asio::ip::tcp::socket> ws_;
    std::string server_header_;
};

void open_session(WebServer& server, const std::string& dir, const std::string& summary) {
    auto slot = server.current_session.lock();
    *slot = FeedbackSession::create(server.executor(), dir, summary, 0);
}

std::string current_id(WebServer& server) { return (*server.current_session.lock())->session_id; }

TEST(WebSocketConnection, GreetsThenSyncsTheCurrentSessionOrNone) {
    ServerFixture fx;
    {
        PageSocket page(fx.server->port());
        EXPECT_EQ(page.server_header(), "mcp-ai-tovik");
        auto [hello, sync] = page.read_greeting();
        EXPECT_EQ(hello, json::parse(R"({"messageCode":"system.connectionEstablished","type":"connection_established"})"));
        EXPECT_EQ(sync, json::parse(R"({"session_info":null,"type":"session_updated"})"));
        EXPECT_EQ(fx.server->ws_connections.load(), 1u);
    }
    open_session(*fx.server, "/proj/目录", "# 总结\n\nDone.");
    PageSocket page(fx.server->port());
    auto [hello, sync] = page.read_greeting();
    EXPECT_EQ(hello["type"], "connection_established");
    EXPECT_EQ(sync["type"], "session_updated");
    EXPECT_EQ(sync["action"], "session_sync");
    EXPECT_EQ(sync["message"], "会话状态同步");
    EXPECT_EQ(sync["session_info"]["session_id"], current_id(*fx.server));
    EXPECT_EQ(sync["session_info"]["project_directory"], "/proj/目录");
    EXPECT_EQ(sync["session_info"]["summary"], "# 总结\n\nDone.");
    EXPECT_EQ(json::parse(session_sync_message(**fx.server->current_session.lock())), sync);
}

TEST(WebSocketConnection, AnswersKeepAlivesAndDropsWhatItCannotUse) {
    ServerFixture fx;
    PageSocket page(fx.server->port());
    page.read_greeting();

    // Each frame in `ignored` gets no answer and leaves the connection up:
    // the ping after it is answered next, and by the pong only.
    struct Case {
        const char* name;
        std::string frame;
        bool binary;
    };
    std::string too_deep(5000, '[');
    const Case ignored[] = {
        {"a pong", R"({"type":"pong"})", false},
        {"not JSON", "hello", false},
        {"JSON, not an object", "[1,2,3]", false},
        {"a type that is not a string", R"({"type":7})", false},
        {"an object without a type", R"({"data":"ping"})", false},
        {"nested too deep to read", too_deep, false},
        {"a binary frame", R"({"type":"ping"})", true},
    };
    for (const auto& c : ignored) {
        SCOPED_TRACE(c.name);
        if (c.binary) page.send_binary(c.frame);
        else page.send_text(c.frame);
        page.send_text(R"({"type":"ping"})");
        json reply = page.read();
        EXPECT_EQ(reply["type"], "pong") << c.name;
        ASSERT_TRUE(reply["timestamp"].is_string()) << c.name;
        EXPECT_FALSE(reply["timestamp"].get<std::string>().empty()) << c.name;
    }

    page.send_text(R"({"type":"heartbeat","ts":1})");
    json beat = page.read();
    EXPECT_EQ(beat["type"], "heartbeat_response");
    EXPECT_TRUE(beat["timestamp"].is_string());
    EXPECT_EQ(beat.size(), 2u);

    // A protocol ping is answered by the WebSocket layer; the connection
    // goes on serving after it.
    page.stream().ping({});
    page.send_text(R"({"type":"ping"})");
    EXPECT_EQ(page.read()["type"], "pong");
}

TEST(WebSocketConnection, ForwardsTheSessionsBroadcastsInOrder) {
    ServerFixture fx;
    open_session(*fx.server, "/p", "s");
    PageSocket page(fx.server->port());
    page.read_greeting();
    {
        auto slot = fx.server->current_session.lock();
        for (int i = 0; i < 5; ++i) (*slot)->broadcast(json{{"type", "test_event"}, {"n", i}});
    }
    for (int i = 0; i < 5; ++i) {
        json ev = page.read();
        EXPECT_EQ(ev["type"], "test_event");
        EXPECT_EQ(ev["n"], i);
    }
    // Frames from the page and broadcasts interleave without loss.
    page.send_text(R"({"type":"ping"})");
    (*fx.server->current_session.lock())->broadcast(json{{"type", "after_ping"}});
    bool pong = false, after = false;
    for (int i = 0; i < 2; ++i) {
        json m = page.read();
        pong = pong || m["type"] == "pong";
        after = after || m["type"] == "after_ping";
    }
    EXPECT_TRUE(pong);
    EXPECT_TRUE(after);
}

TEST(WebSocketConnection, AttachesToTheSessionThatReplacesItsOwn) {
    ServerFixture fx;
    open_session(*fx.server, "/first", "one");
    PageSocket page(fx.server->port());
    page.read_greeting();

    open_session(*fx.server, "/second", "two");
    const std::string second = current_id(*fx.server);
    json sync = page.read();
    EXPECT_EQ(sync["action"], "session_sync");
    EXPECT_EQ(sync["session_info"]["session_id"], second);
    EXPECT_EQ(sync["session_info"]["project_directory"], "/second");
    EXPECT_EQ(sync["session_info"]["summary"], "two");

    // Attached: the new session's broadcasts reach the page.
    (*fx.server->current_session.lock())->broadcast(json{{"type", "from_second"}});
    EXPECT_EQ(page.read()["type"], "from_second");
}

TEST(WebSocketConnection, TextThatIsNotUtf8EndsTheConnection) {
    ServerFixture fx;
    PageSocket page(fx.server->port());
    page.read_greeting();
    page.send_text("{\"type\":\"\xC0\xAF\"}");
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    page.stream().read(buf, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(page.stream().reason().code, websocket::close_code::bad_payload);

    PageSocket next(fx.server->port());
    EXPECT_EQ(next.read_greeting().first["type"], "connection_established");
}

TEST(WebSocketConnection, AFrameOverTheLimitEndsTheConnection) {
    ServerFixture fx;
    PageSocket page(fx.server->port());
    page.read_greeting();
    // A masked text frame header announcing one byte over the limit, with
    // the 64-bit length form; no payload follows.
    const std::uint64_t len = kMaxWsFrame + 1;
    std::string header = {'\x81', '\xFF'};
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((len >> shift) & 0xFF));
    header += std::string("\x01\x02\x03\x04", 4);
    auto& raw = page.stream().next_layer();
    boost::asio::write(raw, boost::asio::buffer(header));
    // The server closes the socket: the read ends in an error, and nothing
    // before it is a reply to the frame.
    boost::system::error_code ec;
    std::string got;
    char chunk[256];
    while (!ec) {
        const std::size_t n = raw.read_some(boost::asio::buffer(chunk), ec);
        got.append(chunk, n);
    }
    EXPECT_TRUE(ec) << "the connection stayed open";
    EXPECT_EQ(got.find("pong"), std::string::npos);

    // The server goes on serving other pages.
    PageSocket next(fx.server->port());
    EXPECT_EQ(next.read_greeting().first["type"], "connection_established");
}

}  // namespace
}  // namespace tovik::web
