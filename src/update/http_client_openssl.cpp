// The only file that includes the TLS headers.
#include "update/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "update/tls_library.h"
#include "update/url.h"
#include "util/asio_tokens.h"
#include "util/utf8.h"

namespace tovik::update {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kPieceSize = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

std::string seconds_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
}

// Beast closes the socket when a step's time is up; on a multi-thread
// runtime the step may see that close before the timeout is flagged, so an
// abort counts as a timeout too (nothing else cancels these steps).
bool timed_out(const beast::error_code& ec) {
    return ec == beast::error::timeout || ec == asio::error::operation_aborted;
}

// What an error says. OpenSSL's texts are loaded on the first failure that
// needs one (see load_tls_error_texts).
std::string error_text(const beast::error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category()) load_tls_error_texts();
    return ec.message();
}

// A certificate folder with the hashed names OpenSSL looks issuers up by.
bool has_hashed_certificates(const std::string& dir) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 10 && name[8] == '.' &&
            std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return true;
    }
    return false;
}

// The system's certificate store. Its hashed folder is read certificate by
// certificate as a chain needs them, instead of parsing the whole bundle
// up front (about 1.4 MB less for a process that stays up all day); the
// bundle is used where there is no such folder or SSL_CERT_FILE names one.
void use_system_store(SSL_CTX* ctx) {
    const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
    const std::string dir = dir_env != nullptr ? dir_env : X509_get_default_cert_dir();
    if (std::getenv(X509_get_default_cert_file_env()) == nullptr &&
        (dir.find(':') != std::string::npos || has_hashed_certificates(dir)) &&
        SSL_CTX_load_verify_locations(ctx, nullptr, dir.c_str()) == 1)
        return;
    SSL_CTX_set_default_verify_paths(ctx);
}

// TLS 1.2 or later, peers checked against the system's store and the CA
// that MCP_UPDATE_CA_FILE names.
Result<std::unique_ptr<ssl::context>> make_tls_context() {
    if (auto loaded = load_tls_library(); !loaded) return make_error(loaded.error());
    try {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        use_system_store(ctx->native_handle());
        if (const char* ca = std::getenv("MCP_UPDATE_CA_FILE"); ca != nullptr && *ca != '\0') {
            boost::system::error_code ec;
            ctx->load_verify_file(ca, ec);
            if (ec) return make_error("无法读取 MCP_UPDATE_CA_FILE（" + utf8::sanitize(ca) + "）: " + error_text(ec));
        }
        ctx->set_verify_mode(ssl::verify_peer);
        return ctx;
    } catch (const boost::system::system_error& e) {
        return make_error(error_text(e.code()));
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One connection: plain or TLS over the same timed TCP stream.
struct Connection {
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;

    beast::tcp_stream& lowest() { return plain ? *plain : beast::get_lowest_layer(*tls); }

    asio::awaitable<std::tuple<beast::error_code, std::size_t>> write(http::request<http::empty_body>& req) {
        if (plain) co_return co_await http::async_write(*plain, req, use_tuple);
        co_return co_await http::async_write(*tls, req, use_tuple);
    }
    template <class Parser>
    asio::awaitable<std::tuple<beast::error_code, std::size_t>> read_header(beast::flat_buffer& b, Parser& p) {
        if (plain) co_return co_await http::async_read_header(*plain, b, p, use_tuple);
        co_return co_await http::async_read_header(*tls, b, p, use_tuple);
    }
    template <class Parser>
    asio::awaitable<std::tuple<beast::error_code, std::size_t>> read_some(beast::flat_buffer& b, Parser& p) {
        if (plain) co_return co_await http::async_read_some(*plain, b, p, use_tuple);
        co_return co_await http::async_read_some(*tls, b, p, use_tuple);
    }
};

// Deadlines of one request: the total one, and the per-step limits.
struct Limits {
    Clock::time_point deadline;
    HttpClientOptions options;

    Clock::time_point step(std::optional<std::chrono::milliseconds> limit) const {
        if (!limit) return deadline;
        return std::min(deadline, Clock::now() + *limit);
    }
    std::string timeout_text(std::optional<std::chrono::milliseconds> limit, const char* what) const {
        if (!limit || Clock::now() + std::chrono::milliseconds(5) >= deadline)
            return "请求超时（超过 " + seconds_text(options.total_timeout) + " 秒）";
        return std::string(what) + "超时（" + seconds_text(*limit) + " 秒）";
    }
};

class Response final : public HttpResponse {
public:
    Response(std::shared_ptr<const void> keep, Limits limits) : keep_(std::move(keep)), limits_(std::move(limits)) {
        parser_.header_limit(kHeaderLimit);
        parser_.body_limit(boost::none);  // the callers count what they keep
    }

private:
    std::shared_ptr<const void> keep_;  // the client, whose TLS context the stream uses; ends last

public:
    Connection conn;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body>& parser() { return parser_; }
    const Limits& limits() const { return limits_; }

    unsigned status() const override { return parser_.get().result_int(); }
    std::string status_text() const override {
        const unsigned s = status();
        std::string_view reason = http::obsolete_reason(static_cast<http::status>(s));
        if (reason.empty() || reason.front() == '<') return std::to_string(s);
        return std::to_string(s) + " " + std::string(reason);
    }
    std::optional<std::uint64_t> content_length() const override {
        auto n = parser_.content_length();
        if (!n) return std::nullopt;
        return *n;
    }

    // What has arrived, as soon as anything has: the read limit is the
    // longest wait for the next bytes, not for a full piece. Bytes that
    // came before a failure are given first, the failure next time.
    asio::awaitable<Result<std::string>> next_piece() override {
        if (failure_) co_return make_error(*failure_);
        std::array<char, kPieceSize> chunk;
        for (;;) {
            if (parser_.is_done()) co_return std::string();
            auto& body = parser_.get().body();
            body.data = chunk.data();
            body.size = chunk.size();
            conn.lowest().expires_at(limits_.step(limits_.options.read_timeout));
            auto [ec, n] = co_await conn.read_some(buffer, parser_);
            const std::size_t got = chunk.size() - body.size;
            body.data = nullptr;
            body.size = 0;
            if (ec == http::error::need_buffer) ec = {};
            if (ec == ssl::error::stream_truncated && parser_.need_eof()) {
                // A TLS peer that closes without notice ends a body that
                // runs until the connection closes.
                ec = {};
                parser_.put_eof(ec);
            }
            if (ec) {
                if (timed_out(ec)) failure_ = limits_.timeout_text(limits_.options.read_timeout, "读取");
                else if (ec == http::error::partial_message || ec == asio::error::eof || ec == asio::error::connection_reset ||
                         ec == ssl::error::stream_truncated)
                    failure_ = "连接在回复结束前断开";
                else
                    failure_ = error_text(ec);
                if (got == 0) co_return make_error(*failure_);
            }
            if (got > 0) co_return std::string(chunk.data(), got);
        }
    }

private:
    Limits limits_;
    http::response_parser<http::buffer_body> parser_;
    std::optional<std::string> failure_;
};

class Client final : public HttpClient, public std::enable_shared_from_this<Client> {
public:
    Client(HttpClientOptions options, std::unique_ptr<ssl::context> ctx)
        : options_(std::move(options)), ctx_(std::move(ctx)) {}

    asio::awaitable<Result<std::unique_ptr<HttpResponse>>> get(std::string url) override {
        auto self = shared_from_this();
        auto ex = co_await asio::this_coro::executor;
        Limits limits{Clock::now() + options_.total_timeout, options_};
        std::string current = url;
        for (int redirects = 0;; ++redirects) {
            auto hop = co_await open(ex, limits, current);
            if (!hop) co_return make_error(hop.error());
            std::unique_ptr<Response> res = std::move(*hop);
            const auto& head = res->parser().get();
            auto location = head.find(http::field::location);
            if (!is_redirect(res->status()) || location == head.end()) co_return std::unique_ptr<HttpResponse>(std::move(res));
            if (redirects == kMaxRedirects)
                co_return make_error("重定向次数过多（超过 " + std::to_string(kMaxRedirects) + " 次）: " + url);
            auto next = resolve_location(*parse_url(current), std::string_view(location->value()));
            if (!next) co_return make_error("无效的重定向地址: " + utf8::sanitize(location->value()));
            current = std::move(*next);
        }
    }

private:
    // One hop: connect, send, read the reply's head.
    asio::awaitable<Result<std::unique_ptr<Response>>> open(asio::any_io_executor ex, const Limits& limits,
                                                            const std::string& url) {
        auto u = parse_url(url);
        if (!u) co_return make_error("无效的地址: " + utf8::sanitize(url));
        const bool tls = u->scheme == "https";
        if (!tls && !(options_.plain_http_to_loopback && is_loopback_host(u->host)))
            co_return make_error(unsafe_address_text(url));

        const auto connect_by = limits.step(options_.connect_timeout);
        auto connect_timeout = [&] { return make_error(limits.timeout_text(options_.connect_timeout, "连接")); };

        // Where to connect: an address literal as it is, a name looked up.
        std::vector<tcp::endpoint> endpoints;
        boost::system::error_code aec;
        auto literal = asio::ip::make_address(u->host, aec);
        if (!aec) {
            endpoints.emplace_back(literal, u->port);
        } else {
            tcp::resolver resolver(ex);
            asio::steady_timer timer(ex, connect_by);
            // Named first: GCC 12 mishandles temporaries inside co_await expressions.
            const std::string port_text = std::to_string(u->port);
            auto resolving = resolver.async_resolve(u->host, port_text, use_tuple);
            auto waiting = timer.async_wait(use_tuple);
            auto race = std::move(resolving) || std::move(waiting);
            auto which = co_await std::move(race);
            if (which.index() == 1) co_return connect_timeout();
            auto [rec, results] = std::get<0>(which);
            if (rec) co_return make_error("无法解析主机 " + u->host + ": " + rec.message());
            for (const auto& r : results) {
                // Plain http goes to this machine only, whatever a name says.
                if (tls || r.endpoint().address().is_loopback()) endpoints.push_back(r.endpoint());
            }
            if (endpoints.empty()) co_return make_error(unsafe_address_text(url));
        }

        if (tls && !ctx_) {
            // Made on the first https hop: a process that never speaks TLS
            // never loads the certificate store.
            auto made = make_tls_context();
            if (!made) co_return make_error("创建 HTTP 客户端失败: " + made.error());
            ctx_ = std::move(*made);
        }
        auto res = std::make_unique<Response>(shared_from_this(), limits);
        if (tls) {
            res->conn.tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, *ctx_);
        } else {
            res->conn.plain = std::make_unique<beast::tcp_stream>(ex);
        }
        auto& low = res->conn.lowest();
        low.expires_at(connect_by);
        auto [cec, ep] = co_await low.async_connect(endpoints, use_tuple);
        if (timed_out(cec)) co_return connect_timeout();
        if (cec) co_return make_error("连接 " + u->host_header + " 失败: " + cec.message());

        if (tls) {
            SSL* s = res->conn.tls->native_handle();
            if (aec) {
                // A name: sent as SNI and checked against the certificate.
                SSL_set_tlsext_host_name(s, u->host.c_str());
                SSL_set1_host(s, u->host.c_str());
                SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            } else {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), u->host.c_str());
            }
            low.expires_at(connect_by);
            auto [hec] = co_await res->conn.tls->async_handshake(ssl::stream_base::client, use_tuple);
            if (timed_out(hec)) co_return connect_timeout();
            if (hec) {
                long verify = SSL_get_verify_result(s);
                if (verify != X509_V_OK)
                    co_return make_error(std::string("证书校验失败: ") + X509_verify_cert_error_string(verify));
                co_return make_error("TLS 握手失败: " + error_text(hec));
            }
        }

        http::request<http::empty_body> req{http::verb::get, u->target, 11};
        req.set(http::field::host, u->host_header);
        if (!options_.user_agent.empty()) req.set(http::field::user_agent, options_.user_agent);
        req.set(http::field::accept, "*/*");
        req.set(http::field::connection, "close");
        low.expires_at(limits.step(options_.read_timeout));
        auto [wec, wn] = co_await res->conn.write(req);
        if (timed_out(wec)) co_return make_error(limits.timeout_text(options_.read_timeout, "发送"));
        if (wec) co_return make_error("发送请求失败: " + error_text(wec));

        low.expires_at(limits.step(options_.read_timeout));
        auto [rec, rn] = co_await res->conn.read_header(res->buffer, res->parser());
        if (timed_out(rec)) co_return make_error(limits.timeout_text(options_.read_timeout, "读取"));
        if (rec == http::error::end_of_stream || rec == asio::error::eof || rec == http::error::partial_message)
            co_return make_error("连接在回复前断开");
        if (rec) co_return make_error("读取回复失败: " + error_text(rec));
        co_return std::move(res);
    }

    HttpClientOptions options_;
    std::unique_ptr<ssl::context> ctx_;
};

}  // namespace

std::string unsafe_address_text(std::string_view url) {
    return "不安全的更新地址（只允许 https，本机地址除外）: " + utf8::sanitize(url);
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    std::unique_ptr<ssl::context> ctx;
    if (const char* ca = std::getenv("MCP_UPDATE_CA_FILE"); ca != nullptr && *ca != '\0') {
        // A CA of the caller's: a file that cannot be used fails here.
        auto made = make_tls_context();
        if (!made) return make_error(made.error());
        ctx = std::move(*made);
    }
    return std::shared_ptr<HttpClient>(std::make_shared<Client>(std::move(options), std::move(ctx)));
}

}  // namespace tovik::update
