/*
 * Blocks the caller on a private io_context while asynchronous operations run on it, so the
 * stream's expiry can end any of them. The host must be an IP address literal, since no name
 * lookup takes place.
 */
#include "util/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tovik {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Result<HttpReply> http_request(const std::string& method, const std::string& host, std::uint16_t port,
                               const std::string& target, const std::string& body, const std::string& content_type,
                               std::chrono::milliseconds timeout) {
    asio::io_context ioc;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return make_error("无效的地址: " + host);
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);

    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    // An IPv6 literal needs brackets to keep its colons apart from the port's: ::1 with port 8080
    // gives [::1]:8080.
    std::string host_header = address.is_v6() ? "[" + host + "]" : host;
    req.set(http::field::host, host_header + ":" + std::to_string(port));
    req.set(http::field::user_agent, "mcp-ai-tovik");
    req.set(http::field::connection, "close");
    // A POST with an empty body still goes through prepare_payload, which then states a
    // Content-Length of 0.
    if (!body.empty() || req.method() == http::verb::post) {
        req.set(http::field::content_type, content_type);
        req.body() = body;
        req.prepare_payload();
    }

    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    // Each handler starts the next step only on success, so this ends up with the first failure or
    // the read's outcome. The handlers refer to locals of this function, which is sound because
    // run() returns only once none is pending.
    boost::system::error_code result;
    stream.async_connect(tcp::endpoint(address, port), [&](boost::system::error_code e) {
        if (e) {
            result = e;
            return;
        }
        http::async_write(stream, req, [&](boost::system::error_code e2, std::size_t) {
            if (e2) {
                result = e2;
                return;
            }
            http::async_read(stream, buffer, res, [&](boost::system::error_code e3, std::size_t) { result = e3; });
        });
    });
    ioc.run();
    if (result) return make_error(result.message());
    return HttpReply{static_cast<int>(res.result_int()), std::move(res.body())};
}

bool tcp_probe(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    asio::io_context ioc;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return false;
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);
    bool ok = false;
    // On expiry the handler receives an error, so ok stays false.
    stream.async_connect(tcp::endpoint(address, port), [&](boost::system::error_code e) { ok = !e; });
    ioc.run();
    return ok;
}

}  // namespace tovik
