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
#include <chrono>

#include "base/ascii.h"
#include "util/console.h"
#include "util/io_pool.h"
#include "util/parallel.h"
#include "web/http/compression.h"
#include "web/http/wire_body.h"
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

asio::awaitable<void> write_simple(beast::tcp_stream& stream, http::status status, unsigned version,
                                   bool keep_alive) {
    http::response<http::empty_body> res{status, version};
    res.content_length(0);
    res.keep_alive(keep_alive);
    co_await http::async_write(stream, res, use_tuple);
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
    app->access = access_policy_for(state->host, state->port(), browser_secret());
    app->state = std::move(state);
    return app;
}

// How much of a request body one read takes at most.
constexpr std::size_t kBodyReadSize = 64 * 1024;
// Bodies from this size on are read around the parser.
constexpr std::uint64_t kDirectBody = 1u << 20;

asio::awaitable<void> serve_http_connection(tcp::socket socket, std::shared_ptr<const WebApp> app) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::send_buffer_size(1 << 20), ec);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;

    for (bool first = true;; first = false) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxRequestBody);
        parser.header_limit(64 * 1024);
        stream.expires_after(first ? kRequestTimeout : kIdleTimeout);
        auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (hec) {
            if (hec == http::error::body_limit) {
                co_await write_simple(stream, http::status::payload_too_large, 11, false);
                co_await linger_close(stream);
            } else if (hec.category() == http::make_error_code(http::error::bad_target).category() &&
                       hec != http::error::end_of_stream && hec != http::error::partial_message) {
                co_await write_simple(stream, http::status::bad_request, 11, false);
                co_await linger_close(stream);
            }
            co_return;
        }
        auto& head = parser.get();
        const bool upgrade = beast::websocket::is_upgrade(head);
        // Checked on the headers alone: a refused request's body is never
        // read, and its connection ends.
        const AccessDecision access = check_access(head, upgrade, app->access);
        if (!access.allowed()) {
            const auto status =
                access.verdict == AccessDecision::bad_request ? http::status::bad_request : http::status::forbidden;
            co_await write_simple(stream, status, head.version(), false);
            co_await linger_close(stream);
            co_return;
        }
        if (access.redirect) {
            // The address with ?token=: the cookie, and on to the clean address.
            const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
            const bool keep = head.keep_alive() && !has_body;
            http::response<http::empty_body> res{http::status::found, head.version()};
            res.set(http::field::location, *access.redirect);
            res.set(http::field::set_cookie, token_cookie(app->access));
            res.set(http::field::cache_control, "no-store");
            res.content_length(0);
            res.keep_alive(keep);
            auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
            if (wec) co_return;
            if (has_body) {
                co_await linger_close(stream);
                co_return;
            }
            if (!keep) break;
            continue;
        }
        {
            auto expect = head.find(http::field::expect);
            if (expect != head.end() && ascii_iequals(expect->value(), "100-continue")) {
                static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(cont), use_tuple);
                if (cec) co_return;
            }
        }
        stream.expires_after(kRequestTimeout);
        // The body comes through the buffer, at most its free room a read:
        // a buffer still the size of the headers would take a big body
        // 512 bytes at a time.
        if (parser.chunked() || parser.content_length().value_or(0) > buffer.capacity() - buffer.size())
            buffer.reserve(buffer.size() + kBodyReadSize);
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
            if (rec) co_return;
        } else {
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (bec) {
                if (bec == http::error::body_limit) {
                    co_await write_simple(stream, http::status::payload_too_large, parser.get().version(), false);
                    co_await linger_close(stream);
                }
                co_return;
            }
        }
        stream.expires_never();
        Request req = parser.release();
        const bool keep_alive = req.keep_alive();

        if (upgrade) {
            if (const UpgradeHandler* h = app->router.find_upgrade(target_path(req.target()))) {
                // A moved-from tcp_stream cannot be destroyed safely; hand over
                // the socket in a stream of its own instead.
                UpgradeRequest up{beast::tcp_stream(stream.release_socket()), std::move(buffer), std::move(req),
                                  app->state};
                auto task = (*h)(std::move(up));
                co_await std::move(task);
                co_return;
            }
        }

        Response res;
        try {
            res = co_await app->router.dispatch(req, app->state);
        } catch (const std::exception& e) {
            eprintln(std::string("[WEB] 请求处理失败: ") + e.what());
            res = Response::empty(http::status::internal_server_error);
        }
        if (access.set_cookie) {
            res.headers.insert(http::field::set_cookie, token_cookie(app->access));
            res.prepared = false;
        }
        if (!co_await write_response(stream, req, res, keep_alive)) co_return;
        if (!keep_alive) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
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
