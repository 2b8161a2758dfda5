#include "web/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <cctype>
#include <chrono>

#include "base/ascii.h"
#include "platform/socket_io.h"
#include "util/console.h"
#include "util/io_pool.h"
#include "util/parallel.h"
#include "web/http/compression.h"
#include "web/http/wire_body.h"
#include "web/routes/page_routes.h"
#include "web/routes/routes.h"
#include "web/server.h"
#include "web/http/static_reply.h"
#include "web/http/token.h"
#include "web/http/upgrade.h"

namespace tovik::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTimeout = 120s;    // between requests on a kept-alive connection
constexpr auto kRequestTimeout = 300s;  // to receive one request (up to 64 MiB)

const auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The limits of one request; a request past one gets the status beside it.
constexpr std::size_t kRequestHeaderLimit = 64 * 1024;  // request line and header fields: 431
constexpr std::size_t kPendingLimit = 64 * 1024;        // one chunk line (400) or the trailer (431)
// (the body: kMaxRequestBody, 413)

// How much of a request one read takes at most.
constexpr std::size_t kBodyReadSize = 64 * 1024;
// Bodies from this size on are read around the parser.
constexpr std::uint64_t kDirectBody = 1u << 20;

// How a connection ends: with a last reply (a failure the client can still
// be told of, or a refusal), or quietly.
struct Ending {
    http::status status = http::status::unknown;  // unknown: no reply
    unsigned version = 11;
    std::string page;       // an HTML body for the reply
    bool graceful = false;  // after a reply in order: stop sending, then close
};

// The one place that turns what failed inside a connection into its end:
// the parser's limits and malformed requests get their status, a client
// that went away or timed out gets nothing.
Ending fail_connection(const boost::system::error_code& ec, unsigned version = 11) {
    Ending e;
    e.version = version;
    if (ec == http::error::body_limit) e.status = http::status::payload_too_large;
    else if (ec == http::error::header_limit) e.status = http::status::request_header_fields_too_large;
    else if (ec == http::error::end_of_stream || ec == http::error::partial_message) e.status = http::status::unknown;
    else if (ec.category() == http::make_error_code(http::error::bad_target).category()) e.status = http::status::bad_request;
    return e;
}

// Whether the stalled input starts with the last chunk, so that what the
// parser waits for is the trailer.
bool at_last_chunk(std::string_view in) {
    if (in.substr(0, 2) == "\r\n") in.remove_prefix(2);
    std::size_t digits = 0;
    while (digits < in.size() && std::isxdigit(static_cast<unsigned char>(in[digits]))) {
        if (in[digits] != '0') return false;
        ++digits;
    }
    return digits > 0;
}

// Feeds `parser` from the stream until it has the header (`header_only`)
// or the whole message. Everything the parser does happens here, inside
// the connection's handling: Beast's field store throws on a field it
// cannot hold (a trailer field of 64 KiB), which ends this connection alone.
template <class Parser>
asio::awaitable<boost::system::error_code> read_parsed(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                       Parser& parser, bool header_only) {
    auto done = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
    parser.eager(!header_only);
    // The parser takes the header a field at a time: what it has taken
    // counts towards the header's limit too.
    std::size_t header_taken = 0;
    for (;;) {
        while (buffer.size() > 0 && !done()) {
            boost::system::error_code ec;
            std::size_t used = 0;
            const bool in_header = !parser.is_header_done();
            try {
                used = parser.put(buffer.data(), ec);
            } catch (const std::length_error&) {
                co_return http::error::header_limit;
            } catch (const std::exception&) {
                co_return http::error::bad_value;
            }
            buffer.consume(used);
            if (in_header) header_taken += used;
            if (ec == http::error::need_more) ec = {};
            if (ec) co_return ec;
            if (used == 0) break;
        }
        if (done()) co_return boost::system::error_code{};
        if (!parser.is_header_done() && header_taken + buffer.size() >= kRequestHeaderLimit)
            co_return http::error::header_limit;
        if (buffer.size() >= kPendingLimit) {
            // A chunk line or a trailer the parser cannot finish within bounds.
            const auto in = buffer.data();
            co_return at_last_chunk({static_cast<const char*>(in.data()), in.size()}) ? http::error::header_limit
                                                                                      : http::error::bad_chunk_extension;
        }
        // What the parser has not taken stays within kPendingLimit.
        const std::size_t room = std::min(kBodyReadSize, kPendingLimit - buffer.size());
        auto [rec, n] = co_await stream.async_read_some(buffer.prepare(room), use_tuple);
        buffer.commit(n);
        if (rec == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            boost::system::error_code ec;
            parser.put_eof(ec);
            if (ec) co_return ec;
            co_return done() ? boost::system::error_code{} : http::error::partial_message;
        }
        if (rec) co_return rec;
    }
}

// A body framed other than by chunked as the last coding, or by both
// Transfer-Encoding and Content-Length, cannot be read safely: a proxy
// and we could see two different requests.
template <class Parser>
bool ambiguous_framing(const Parser& parser) {
    const auto& head = parser.get();
    if (head.find(http::field::transfer_encoding) == head.end()) return false;
    return !parser.chunked() || head.find(http::field::content_length) != head.end();
}

// After a refusal whose body we did not read: stop sending, then swallow
// what the client still sends for a moment, so that it reads our reply
// instead of a reset.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(2s);
    char sink[16384];
    for (;;) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (rec) break;
    }
    stream.socket().close(ec);
}

asio::awaitable<void> end_connection(beast::tcp_stream& stream, const Ending& end) {
    boost::system::error_code ec;
    if (end.status == http::status::unknown) {
        if (end.graceful) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
    }
    stream.expires_after(kRequestTimeout);
    http::response<http::string_body> res{end.status, end.version < 10 ? 11u : end.version};
    if (!end.page.empty()) {
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.set(http::field::cache_control, "no-store");
        res.set("Referrer-Policy", "no-referrer");
        res.body() = end.page;
    }
    res.keep_alive(false);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (!wec) co_await linger_close(stream);
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, const Request& req, Response& res,
                                     bool keep_alive) {
    if (const PreparedReply* p = prepared_reply(req, res, keep_alive)) {
        // Status line, headers and body in one gathered write.
        const std::array<asio::const_buffer, 2> bufs{
            asio::buffer(p->head),
            asio::buffer(p->body.data(), req.method() == http::verb::head ? 0 : p->body.size())};
        auto [ec, n] = co_await asio::async_write(stream, bufs, use_tuple);
        co_return !ec;
    }
    WireBody body = encode_body(req, res);
    auto fill = [&](auto& msg) {
        for (const auto& f : res.headers) msg.set(f.name_string(), f.value());
        msg.content_length(body.view.size());
        msg.keep_alive(keep_alive);
    };
    if (req.method() == http::verb::head) {
        http::response<http::empty_body> msg{res.status, req.version()};
        fill(msg);
        http::response_serializer<http::empty_body> sr{msg};
        auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
        co_return !ec;
    }
    http::response<http::span_body<const char>> msg{res.status, req.version()};
    msg.body() = http::span_body<const char>::value_type(body.view.data(), body.view.size());
    fill(msg);
    auto [ec, n] = co_await http::async_write(stream, msg, use_tuple);
    co_return !ec;
}

}  // namespace

std::shared_ptr<const WebApp> build_web_app(std::shared_ptr<WebServer> state) {
    auto app = std::make_shared<WebApp>();
    app->router = create_router(state);
    app->access = access_policy_for(state->host, state->port());
    app->state = std::move(state);
    return app;
}

namespace {

// Serves the requests of one connection in turn, and says how it ends.
asio::awaitable<Ending> serve_requests(beast::tcp_stream& stream, beast::flat_buffer& buffer, const WebApp& app) {
    for (bool first = true;; first = false) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxRequestBody);
        parser.header_limit(kRequestHeaderLimit);
        stream.expires_after(first ? kRequestTimeout : kIdleTimeout);
        if (auto ec = co_await read_parsed(stream, buffer, parser, true)) co_return fail_connection(ec);
        auto& head = parser.get();
        if (ambiguous_framing(parser)) co_return fail_connection(http::error::bad_transfer_encoding, head.version());
        const bool upgrade = beast::websocket::is_upgrade(head);
        // Checked on the headers alone: a refused request's body is never
        // read, and its connection ends.
        const AccessDecision access = check_access(head, upgrade, app.access);
        if (!access.allowed()) {
            Ending refused;
            refused.version = head.version();
            refused.status = access.verdict == AccessDecision::bad_request ? http::status::bad_request
                                                                            : http::status::forbidden;
            if (access.verdict == AccessDecision::no_token) refused.page = refusal_page(head);
            co_return refused;
        }
        {
            auto expect = head.find(http::field::expect);
            if (expect != head.end() && ascii_iequals(expect->value(), "100-continue")) {
                static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(cont), use_tuple);
                if (cec) co_return Ending{};
            }
        }
        stream.expires_after(kRequestTimeout);
        const auto length = parser.content_length();
        if (!parser.chunked() && length && *length >= kDirectBody && *length <= kMaxRequestBody) {
            // A big body (a picture) goes straight into its room, mapped in
            // ahead, in reads as big as the socket gives. The length is
            // within the body limit, which the parser has checked.
            auto& body = parser.get().body();
            const auto n = static_cast<std::size_t>(*length);
            body.reserve(n);
            prefault_parallel(body.data(), n);
            body.resize(n);
            const std::size_t have = std::min(buffer.size(), n);
            asio::buffer_copy(asio::buffer(body.data(), have), buffer.data());
            buffer.consume(have);
            auto [rec, rn] = co_await asio::async_read(stream, asio::buffer(body.data() + have, n - have), use_tuple);
            if (rec) co_return Ending{};
        } else if (auto ec = co_await read_parsed(stream, buffer, parser, false)) {
            co_return fail_connection(ec, head.version());
        }
        stream.expires_never();
        Request req = parser.release();
        const bool keep_alive = req.keep_alive();

        if (upgrade) {
            if (const UpgradeHandler* h = app.router.find_upgrade(target_path(req.target()))) {
                // A moved-from tcp_stream cannot be destroyed safely; hand over
                // the socket in a stream of its own instead.
                UpgradeRequest up{beast::tcp_stream(stream.release_socket()), std::move(buffer), std::move(req),
                                  app.state};
                auto task = (*h)(std::move(up));
                co_await std::move(task);
                co_return Ending{};
            }
        }

        Response res;
        try {
            res = co_await app.router.dispatch(req, app.state);
        } catch (const std::exception& e) {
            eprintln(std::string("[WEB] 请求处理失败: ") + e.what());
            res = Response::empty(http::status::internal_server_error);
        }
        if (access.drop_stale_cookie) {
            res.headers.insert(http::field::set_cookie, stale_cookie_removal(app.access));
            res.prepared = false;
        }
        if (!co_await write_response(stream, req, res, keep_alive)) co_return Ending{};
        if (!keep_alive) {
            Ending done;
            done.graceful = true;
            co_return done;
        }
    }
}

}  // namespace

asio::awaitable<void> serve_http_connection(tcp::socket socket, std::shared_ptr<const WebApp> app) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::send_buffer_size(1 << 20), ec);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // Whatever fails while this connection is served ends this connection
    // alone, through end_connection().
    Ending end;
    bool thrown = false;
    try {
        end = co_await serve_requests(stream, buffer, *app);
    } catch (const std::exception&) {
        thrown = true;
    }
    if (thrown) {
        end = Ending{};
        if (stream.socket().is_open()) end.status = http::status::internal_server_error;
    }
    co_await end_connection(stream, end);
}

asio::awaitable<void> run_web_server_task(tcp::acceptor acceptor, std::shared_ptr<const WebApp> app) {
    auto shared = std::make_shared<tcp::acceptor>(std::move(acceptor));
    auto task = run_web_server_task(std::move(shared), std::move(app));
    co_await std::move(task);
}

asio::awaitable<void> run_web_server_task(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const WebApp> app) {
    // The accept loop's pauses run on the server's executor, not on the
    // acceptor's (which may be a strand of its own).
    asio::any_io_executor ex;
    if (app->state) {
        ex = app->state->executor();
    } else {
        ex = co_await asio::this_coro::executor;
    }
    for (;;) {
        // Each connection goes to one single-threaded context of its own.
        auto& home = connection_context(asio::query(ex, asio::execution::context));
        auto [ec, socket] = co_await acceptor->async_accept(home, use_tuple);
        if (ec) {
            // Closed on purpose (a restart hands the port over).
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            if (!acceptor->is_open()) {
                eprintln("[WEB] 服务器错误: " + ec.message());
                break;
            }
            // Out of descriptors and the like: wait a little, then go on.
            asio::steady_timer pause(ex, 50ms);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        platform::keep_from_children(static_cast<platform::SocketHandle>(socket.native_handle()));
        asio::co_spawn(
            home,
            [](tcp::socket s, std::shared_ptr<const WebApp> a) -> asio::awaitable<void> {
                try {
                    co_await serve_http_connection(std::move(s), std::move(a));
                } catch (const std::exception&) {
                    // The connection is dropped; serving goes on.
                }
            }(std::move(socket), app),
            asio::detached);
    }
}

}  // namespace tovik::web
