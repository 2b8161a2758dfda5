// Test helpers: a server on 127.0.0.1 with a port the system assigns, and
// a small blocking HTTP client that keeps its connection open.
#pragma once
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/runtime.h"
#include "web/server.h"
#include "web/http/token.h"

namespace tovik::web::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

struct ServerFixture {
    std::unique_ptr<Runtime> rt = Runtime::multi_thread(2);
    std::shared_ptr<WebServer> server;
    std::string url;

    explicit ServerFixture(AssetTable statics = {}, std::string host = "127.0.0.1") {
        server = std::make_shared<WebServer>(rt->executor(), std::move(host), 0);
        server->static_assets = statics;
        auto started = start_web_server(server);
        if (started) url = started.value();
    }
    ~ServerFixture() { rt->shutdown(); }
};

struct Reply {
    unsigned status = 0;
    http::fields headers;
    std::string body;
    bool closed = false;  // the server closed the connection after it
    std::string header(http::field f) const {
        auto it = headers.find(f);
        return it == headers.end() ? std::string() : std::string(it->value());
    }
    bool has(http::field f) const { return headers.find(f) != headers.end(); }
};

class Client {
public:
    explicit Client(std::uint16_t port, std::string host = "127.0.0.1") : stream_(ctx_), port_(port) {
        stream_.connect(tcp::endpoint(boost::asio::ip::make_address(host), port));
        host_header_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }

    // Sends one request and reads the reply. Host defaults to the server's
    // address, and the request carries this process's token in its header
    // (the server under test is in this process) unless without_token()
    // was called; give headers in `headers` to replace them, with an empty
    // value to leave them out.
    Reply send(http::verb method, std::string target, std::vector<std::pair<http::field, std::string>> headers = {},
               std::string body = {}, bool has_body = false) {
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, host_header_);
        if (with_token_) req.set(kTokenHeader, process_token());
        for (auto& [f, v] : headers) {
            if (v.empty()) req.erase(f);
            else req.set(f, v);
        }
        if (has_body || !body.empty()) {
            req.body() = std::move(body);
            req.prepare_payload();
        }
        http::write(stream_, req);
        return read(method == http::verb::head);
    }
    Reply get(std::string target, std::vector<std::pair<http::field, std::string>> headers = {}) {
        return send(http::verb::get, std::move(target), std::move(headers));
    }
    Reply post_json(std::string target, std::string body,
                    std::vector<std::pair<http::field, std::string>> headers = {}) {
        headers.insert(headers.begin(), {http::field::content_type, "application/json"});
        return send(http::verb::post, std::move(target), std::move(headers), std::move(body), true);
    }

    Reply read(bool head = false) {
        http::response_parser<http::string_body> p;
        p.body_limit(256ull * 1024 * 1024);
        p.skip(head);
        beast::error_code ec;
        http::read(stream_, buf_, p, ec);
        Reply r;
        if (ec) return r;
        auto msg = p.release();
        r.status = msg.result_int();
        for (const auto& f : msg) r.headers.insert(f.name_string(), f.value());
        r.body = std::move(msg.body());
        r.closed = !msg.keep_alive();
        return r;
    }

    tcp::socket& socket() { return stream_; }
    const std::string& host_header() const { return host_header_; }
    // The "X-Tovik-Token: ..." line of a request written by hand.
    static std::string token_line() { return std::string(kTokenHeader) + ": " + process_token() + "\r\n"; }
    Client& without_token() {
        with_token_ = false;
        return *this;
    }

private:
    boost::asio::io_context ctx_;
    tcp::socket stream_;
    beast::flat_buffer buf_;
    std::uint16_t port_;
    bool with_token_ = true;
    std::string host_header_;
};

}  // namespace tovik::web::testing
