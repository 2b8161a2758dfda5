// The local web server: its shared state (WebServer), the host and port
// choice, and the start of serving.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/guarded.h"
#include "base/result.h"
#include "web/http/assets.h"
#include "web/session.h"

namespace tovik::web {

struct WebListener;

// Project directory (exact text) -> its archived exchanges, oldest first,
// at most 20 (SummaryHistoryEntry objects: feedback, id, summary, timestamp).
using SummaryHistory = std::unordered_map<std::string, std::vector<nlohmann::json>>;

inline constexpr std::size_t kSummaryHistoryLimit = 20;

// Shared by reference count among the routes, the WebSocket connections
// and the launcher. Lock order: current_session before summary_history,
// never the other way round; both are short sections that are never held
// across a wait, a socket write, a child process or a timer.
class WebServer {
public:
    WebServer(boost::asio::any_io_executor ex, std::string host, std::uint16_t port);
    ~WebServer();  // removes its token file
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    const std::string host;
    // The port the server listens on: the chosen one, or, when that was 0,
    // the one the system assigned once the server has started.
    std::uint16_t port() const { return port_.load(); }
    // "http://host:port" (IPv6 in brackets): the page's address.
    std::string url() const;
    // Whether start_web_server succeeded.
    bool listening() const { return listening_.load(); }
    // Why start_web_server failed, when ensure_web_server tried and failed.
    std::string start_error() const;
    boost::asio::any_io_executor executor() const { return ex_; }

    Guarded<std::optional<FeedbackSession>> current_session;
    Guarded<SummaryHistory> summary_history;
    std::atomic<std::uint64_t> ws_connections{0};

    // The files served under /static/ (the embedded ones; tests put others).
    AssetTable static_assets = StaticAssets;

    // For a restart: stop accepting and release the port (open connections
    // stay), so that a new process can take the address over; and bind the
    // same address again when it could not.
    boost::asio::awaitable<Result<void>> pause_listening();
    boost::asio::awaitable<Result<void>> resume_listening();

private:
    friend Result<std::string> start_web_server(const std::shared_ptr<WebServer>&);
    boost::asio::any_io_executor ex_;
    std::shared_ptr<WebListener> listener_;  // set once by start_web_server
    std::atomic<std::uint16_t> port_;
    std::atomic<bool> listening_{false};
    friend std::shared_ptr<WebServer> ensure_web_server(boost::asio::any_io_executor);
    std::string start_error_;  // set before the server is shared
    std::optional<std::filesystem::path> token_file_;  // written by start_web_server
};

// A host that servers made from now on use in place of MCP_WEB_HOST (the
// Copilot CLI edition's remote path listens on every interface). An
// in-process setting: the environment is never changed.
void set_web_host_override(std::string host);

// Host from the override, else MCP_WEB_HOST (else "127.0.0.1"), port from MCP_WEB_PORT (else
// choose_web_port). Never fails. Sessions' notifiers run on `ex`.
std::shared_ptr<WebServer> web_server_new(boost::asio::any_io_executor ex);

// MCP_WEB_PORT grammar: decimal digits with one optional leading "+",
// nothing else, 0..65535.
std::optional<std::uint16_t> parse_web_port_setting(std::string_view text);

// 8765 when free, else the first free port of 8766..8865, else one the
// system assigns, else 8765. Blocks while it probes.
std::uint16_t choose_web_port(std::string_view host);

// Whether a listener (SO_REUSEADDR, as the server's own) can be bound on
// host:port; a name is looked up and each address tried.
bool is_port_available(std::string_view host, std::uint16_t port);

// Binds host:port (an IPv4 literal or a bracketed IPv6 literal; no name
// lookup) and starts serving on the server's executor. Returns the page's
// address with the port actually bound. Errors: "invalid socket address
// syntax", or the system's bind error.
Result<std::string> start_web_server(const std::shared_ptr<WebServer>& server);

// The MCP editions' server: made and started on first use, on `ex`, and
// kept for the life of the process even when the start failed (the
// failure is printed once, never retried). Safe from concurrent callers:
// exactly one builds it.
std::shared_ptr<WebServer> ensure_web_server(boost::asio::any_io_executor ex);

// The server ensure_web_server made, or null before its first call.
std::shared_ptr<WebServer> global_web_server();

// The page's address for a peer on the LAN, carrying this process's
// access token ("http://ADDR:PORT/?token=..."; IPv6 in brackets).
std::string lan_page_url(const WebServer& server, std::string_view lan_address);

}  // namespace tovik::web
