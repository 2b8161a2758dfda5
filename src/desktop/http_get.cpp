#include "desktop/http_get.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>

#include "desktop/navigation.h"
#include "web/http/token.h"

namespace tovik::desktop {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Target {
    std::string host;  // without brackets
    std::string host_header;
    std::string port;
    std::string path;
};

std::optional<Target> split_http_url(const std::string& url) {
    auto origin = parse_origin(url);
    if (!origin || origin->scheme != "http") return std::nullopt;
    Target t;
    t.host = origin->host;
    if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
    t.port = std::to_string(origin->port);
    t.host_header = origin->host + (origin->port == 80 ? "" : ":" + t.port);
    // The path starts at the first '/', '?' or '#' after the authority.
    std::size_t start = url.find("//") + 2;
    std::size_t end = url.find_first_of("/?#", start);
    std::string rest = end == std::string::npos ? std::string() : url.substr(end);
    if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');
    t.path = rest;
    return t;
}

}  // namespace

Result<HttpReply> http_get(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body,
                           const std::string& token, const std::string& if_none_match) {
    return http_request("GET", url, "", "", timeout, max_body, token, if_none_match);
}

Result<HttpReply> http_request(const std::string& method, const std::string& url, const std::string& body,
                               const std::string& content_type, std::chrono::milliseconds timeout,
                               std::size_t max_body, const std::string& token, const std::string& if_none_match) {
    auto target = split_http_url(url);
    if (!target) return make_error("不支持的地址: " + url);

    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    beast::flat_buffer buffer;
    http::request<http::string_body> req{http::string_to_verb(method), target->path, 11};
    req.set(http::field::host, target->host_header);
    req.set(http::field::user_agent, "mcp-ai-tovik");
    req.set(http::field::accept, "application/json");
    req.set(http::field::connection, "close");
    if (!token.empty()) req.set(web::kTokenHeader, token);
    if (!if_none_match.empty()) req.set(http::field::if_none_match, if_none_match);
    if (!body.empty()) {
        req.set(http::field::content_type, content_type);
        req.body() = body;
        req.prepare_payload();
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_body);

    // One deadline for the whole exchange: the steps run as async operations
    // on a private context, which run_for stops when the time is up.
    beast::error_code failure;
    auto fail = [&](beast::error_code ec) {
        if (!failure) failure = ec;
    };
    resolver.async_resolve(target->host, target->port, [&](beast::error_code ec, tcp::resolver::results_type results) {
        if (ec) return fail(ec);
        stream.async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return fail(ec);
            http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
                if (ec) return fail(ec);
                http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
                    if (ec) return fail(ec);
                });
            });
        });
    });
    ioc.run_for(timeout);
    if (!ioc.stopped()) {
        resolver.cancel();
        beast::error_code ignored;
        stream.socket().close(ignored);
        ioc.run();  // let the cancelled handlers finish before the locals go
        return make_error("请求超时: " + url);
    }
    if (failure) return make_error("请求失败: " + failure.message());
    if (!parser.is_done()) return make_error("请求失败: 回复不完整");
    HttpReply reply;
    reply.status = parser.get().result_int();
    reply.body = std::move(parser.get().body());
    if (auto tag = parser.get().find(http::field::etag); tag != parser.get().end()) reply.etag = std::string(tag->value());
    return reply;
}

}  // namespace tovik::desktop
