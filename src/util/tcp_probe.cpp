/*
 * Tries one TCP connection on a private io_context and blocks the caller until it opens, fails or
 * times out.
 */
#include "util/tcp_probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

namespace tovik {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

bool tcp_probe(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    asio::io_context ioc;
    boost::system::error_code ec;
    // Parses without resolving, so a host name yields false.
    auto address = asio::ip::make_address(host, ec);
    if (ec) return false;
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);
    bool ok = false;
    stream.async_connect(tcp::endpoint(address, port), [&](boost::system::error_code e) { ok = !e; });
    // The limit from expires_after ends a stalled connect with an error, so run() returns and ok
    // stays false.
    ioc.run();
    return ok;
}

}  // namespace tovik
