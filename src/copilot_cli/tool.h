// The body of one tovik_back call of the Copilot CLI edition: read the
// arguments, collect the answer from the terminal client (or, in a remote
// session outside tmux, from the web page), keep the agent's client
// informed every 2 s while waiting, and turn the outcome into the result.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/output.h"
#include "mcp/protocol.h"
#include "util/cancel.h"

namespace tovik::copilot_cli {

using mcp::SharedOutput;

inline constexpr std::uint64_t kDefaultTimeout = 172800;  // 48 hours
inline constexpr auto kTickPeriod = std::chrono::seconds(2);

struct CopilotArguments {
    std::string project_directory;
    std::string summary;
    std::uint64_t timeout;  // seconds; 0: no deadline
};

// Missing or mistyped arguments take their defaults ("." , the default
// summary, 172800); escaped "\n" in the summary become line feeds and
// escaped "\r" disappear.
CopilotArguments read_copilot_arguments(const nlohmann::json& arguments);

// Whether the answer comes from the web page: a remote session outside tmux.
bool use_web_path();

// The machine's LAN address ("0.0.0.0" when it cannot be told).
std::string get_local_ip();

// The notifications of the wait.
nlohmann::json progress_notification(const nlohmann::json& token, std::uint64_t n);
nlohmann::json waiting_keepalive(std::uint64_t n);
nlohmann::json web_keepalive(const std::string& page, std::uint64_t n);
nlohmann::json page_address_message(const std::string& page);

// What one tick sends, in order.
struct TickNotice {
    enum Kind { kProgress, kWaiting, kWeb } kind;
    std::uint64_t number;
};

// Advances the tick counter `n` for a tick that came `gap` after the
// previous one (measured on a clock that runs on through a suspension) and
// says what to send. A gap of 11 s or more is a resume: progress and a
// waiting keepalive for n, n+1 and n+2, after which the counter is n+2.
std::vector<TickNotice> next_tick(std::uint64_t& n, std::chrono::nanoseconds gap, bool has_token, bool web_path);

// Writes one notification line; failures are ignored.
void send_copilot_notification(const SharedOutput& out, const nlohmann::json& notification);

// The handler. Never fails: every outcome is a ToolCallResult.
boost::asio::awaitable<mcp::ToolCallResult> handle_copilot_tool_call(std::optional<nlohmann::json> progress_token,
                                                                    nlohmann::json arguments, SharedOutput out,
                                                                    CancelToken cancel, CancelToken withdrawn);

}  // namespace tovik::copilot_cli
