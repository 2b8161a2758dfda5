#include "web/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "platform/socket_io.h"
#include "util/console.h"
#include "util/guarded.h"
#include "util/utf8.h"
#include "web/http/access.h"
#include "web/http_server.h"
#include "web/routes/profile_files.h"
#include "web/http/token.h"

namespace tovik::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint16_t kDefaultPort = 8765;
constexpr std::uint16_t kFallbackFirst = 8766;
constexpr std::uint16_t kFallbackLast = 8865;

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

// Opens, sets SO_REUSEADDR (as the real listener does), binds and listens.
bool bind_listener(tcp::acceptor& a, const tcp::endpoint& ep, boost::system::error_code& ec) {
    a.open(ep.protocol(), ec);
    if (ec) return false;
    platform::keep_from_children(static_cast<platform::SocketHandle>(a.native_handle()));
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return false;
    a.bind(ep, ec);
    if (ec) return false;
    a.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
}

// The addresses "host:port" stands for: an IP literal (bracketed or not),
// or the addresses a name resolves to.
std::vector<tcp::endpoint> resolve(std::string_view host, std::uint16_t port) {
    std::vector<tcp::endpoint> out;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(std::string(strip_brackets(host)), ec);
    if (!ec) {
        out.emplace_back(addr, port);
        return out;
    }
    if (host.empty()) return out;
    asio::io_context ctx;
    tcp::resolver resolver(ctx);
    auto results = resolver.resolve(std::string(host), std::to_string(port), ec);
    if (ec) return out;
    for (const auto& r : results) out.push_back(r.endpoint());
    return out;
}

// "host:port" parsed as a socket address without a name lookup: an IPv4
// literal, or an IPv6 literal in brackets.
std::optional<tcp::endpoint> parse_socket_address(std::string_view host, std::uint16_t port) {
    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto a = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return tcp::endpoint(a, port);
    }
    auto a = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(a, port);
}

// Never destroyed: the process's server lives as long as the process, and
// its sockets must not be closed after the runtime that owns them has gone
// (static destructors run after main's runtime has been torn down).
Guarded<std::shared_ptr<WebServer>>& g_global = *new Guarded<std::shared_ptr<WebServer>>();

Guarded<std::optional<std::string>> g_host_override;

}  // namespace

// The accepting side of a started server. The acceptor is touched only on
// the strand, where its accept loop runs too.
struct WebListener {
    explicit WebListener(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<tcp::acceptor> acceptor;
    tcp::endpoint endpoint;
    // Weak: the server owns its listener, and an app holds its server, so
    // the accept loop (not the listener) keeps the app; reopening builds
    // a new one from this.
    std::weak_ptr<WebServer> server;
};

WebServer::WebServer(asio::any_io_executor ex, std::string h, std::uint16_t p)
    : host(std::move(h)), ex_(std::move(ex)), port_(p) {}

std::string WebServer::start_error() const { return start_error_; }

WebServer::~WebServer() {
    if (token_file_) withdraw_token(*token_file_);
}

void set_web_host_override(std::string host) {
    *g_host_override.lock() = std::move(host);
}

std::string WebServer::url() const { return http_url(host, port()); }

std::optional<std::uint16_t> parse_web_port_setting(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

bool is_port_available(std::string_view host, std::uint16_t port) {
    asio::io_context ctx;
    for (const auto& ep : resolve(host, port)) {
        tcp::acceptor a(ctx);
        boost::system::error_code ec;
        if (bind_listener(a, ep, ec)) return true;  // released when `a` ends
    }
    return false;
}

std::uint16_t choose_web_port(std::string_view host) {
    if (is_port_available(host, kDefaultPort)) return kDefaultPort;
    for (std::uint32_t p = kFallbackFirst; p <= kFallbackLast; ++p) {
        if (is_port_available(host, static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
    }
    asio::io_context ctx;
    for (const auto& ep : resolve(host, 0)) {
        tcp::acceptor a(ctx);
        boost::system::error_code ec;
        if (!bind_listener(a, ep, ec)) continue;
        auto local = a.local_endpoint(ec);
        if (!ec) return local.port();
    }
    return kDefaultPort;
}

std::shared_ptr<WebServer> web_server_new(asio::any_io_executor ex) {
    const std::optional<std::string> override_host = *g_host_override.lock();
    std::string host = override_host ? *override_host : env_text("MCP_WEB_HOST").value_or("127.0.0.1");
    std::optional<std::uint16_t> port;
    if (auto text = env_text("MCP_WEB_PORT")) port = parse_web_port_setting(*text);
    if (!port) port = choose_web_port(host);
    return std::make_shared<WebServer>(std::move(ex), std::move(host), *port);
}

Result<std::string> start_web_server(const std::shared_ptr<WebServer>& server) {
    auto ep = parse_socket_address(server->host, server->port());
    if (!ep) return make_error("invalid socket address syntax");
    auto listener = std::make_shared<WebListener>(server->executor());
    auto acceptor = std::make_shared<tcp::acceptor>(listener->strand);
    boost::system::error_code ec;
    if (!bind_listener(*acceptor, *ep, ec)) return make_error(ec.message());
    auto local = acceptor->local_endpoint(ec);
    if (ec) return make_error(ec.message());
    // The bound port first: the token file is named after it.
    server->port_.store(local.port());
    // Before the first page can be opened: our own peers find the token here.
    if (auto published = publish_token(local.port())) server->token_file_ = *published;
    else eprintln("[WEB] " + published.error());
    remove_stale_save_files();
    listener->acceptor = acceptor;
    listener->endpoint = local;
    listener->server = server;
    server->listener_ = listener;
    server->listening_.store(true);
    const std::string url = http_url(local.address().to_string(), local.port());
    eprintln("[WEB] 页面地址: " + tokened_url(url));
    asio::co_spawn(listener->strand, run_web_server_task(acceptor, build_web_app(server)), asio::detached);
    return url;
}

asio::awaitable<Result<void>> WebServer::pause_listening() {
    auto l = listener_;
    if (!l) co_return make_error("服务器没有在监听");
    auto close = [l]() -> asio::awaitable<void> {
        if (l->acceptor) {
            boost::system::error_code ec;
            l->acceptor->close(ec);
            l->acceptor.reset();
        }
        co_return;
    };
    auto closing = asio::co_spawn(l->strand, close(), asio::use_awaitable);
    co_await std::move(closing);
    listening_.store(false);
    // The port's token file is for whoever listens there next (a restarted
    // program writes its own); this process's exit must not remove that one.
    if (token_file_) {
        withdraw_token(*token_file_);
        token_file_.reset();
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> WebServer::resume_listening() {
    auto l = listener_;
    if (!l) co_return make_error("服务器没有在监听");
    auto reopen = [l]() -> asio::awaitable<std::string> {
        if (l->acceptor) co_return std::string();
        auto server = l->server.lock();
        if (!server) co_return std::string("服务器没有在监听");
        auto acceptor = std::make_shared<tcp::acceptor>(l->strand);
        boost::system::error_code ec;
        if (!bind_listener(*acceptor, l->endpoint, ec)) co_return ec.message();
        l->acceptor = acceptor;
        asio::co_spawn(l->strand, run_web_server_task(acceptor, build_web_app(server)), asio::detached);
        co_return std::string();
    };
    auto reopening = asio::co_spawn(l->strand, reopen(), asio::use_awaitable);
    std::string failure = co_await std::move(reopening);
    if (!failure.empty()) co_return make_error(failure);
    if (auto published = publish_token(port())) token_file_ = *published;
    listening_.store(true);
    co_return Result<void>{};
}

std::shared_ptr<WebServer> ensure_web_server(asio::any_io_executor ex) {
    // The start is a handful of system calls with no waiting on the runtime;
    // holding the mutex through it is what lets exactly one caller build.
    auto global = g_global.lock();
    if (*global) return *global;
    auto server = web_server_new(std::move(ex));
    if (auto started = start_web_server(server); !started) {
        eprintln("[WEB] Web 服务器启动失败: " + started.error());
        server->start_error_ = started.error();
    }
    *global = server;
    return server;
}

std::shared_ptr<WebServer> global_web_server() { return *g_global.lock(); }

std::string lan_page_url(const WebServer& server, std::string_view lan_address) {
    return tokened_url(http_url(lan_address, server.port()));
}

}  // namespace tovik::web
