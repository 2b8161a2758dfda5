// Serving: the accept loop and the HTTP/1.1 connection (keep-alive, body
// limit, request checks, compression, hand-over of upgrades).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

#include "web/http/access.h"
#include "web/http/router.h"

namespace tovik::web {

inline constexpr std::uint64_t kMaxRequestBody = 64ull * 1024 * 1024;

// The application: the routes bound to one WebServer, the request checks
// and, in the connection code, the compression layer around them.
struct WebApp {
    Router router;
    std::shared_ptr<WebServer> state;
    AccessPolicy access;
};

std::shared_ptr<const WebApp> build_web_app(std::shared_ptr<WebServer> state);

// Accepts until the acceptor is closed or its runtime stops; each
// connection is a task of its own on the server's executor. A failed
// accept does not end serving.
boost::asio::awaitable<void> run_web_server_task(boost::asio::ip::tcp::acceptor acceptor,
                                                 std::shared_ptr<const WebApp> app);
// The same for an acceptor that others may close (on its own executor).
boost::asio::awaitable<void> run_web_server_task(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                                 std::shared_ptr<const WebApp> app);

boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket,
                                                   std::shared_ptr<const WebApp> app);


}  // namespace tovik::web
