// One feedback exchange with the persistent terminal client: find it
// through the port file or start it, send the summary, wait for the answer
// under the call's deadline and cancellation, and retry when the link
// breaks (five attempts in all).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/cancel.h"
#include "base/result.h"

namespace tovik::copilot_cli {

inline constexpr int kTerminalAttempts = 5;
inline constexpr auto kSendBound = std::chrono::seconds(5);

// The feedback value when the user answered; nothing when the read's
// deadline passed or the terminal sent an empty frame; else the error
// text ("Session cancelled", the launcher's texts,
// "终端连接重试 5 次均失败，最后错误: {}", or, at once and before any
// terminal is looked for, the size of a summary message larger than the
// terminal's frame limit).
//
// `timeout_secs` bounds each attempt's read (0: no deadline). When
// `withdrawn` is cancelled while the terminal shows the summary (the agent
// no longer waits; `cancel` follows), the terminal is told so
// ({"type":"cancelled"}) and the connection ends, as at the deadline; what
// the user typed stays in the terminal as a draft. May be
// abandoned at any suspension point (asio cancellation): an open
// connection is closed, the start lock released, the port file and any
// started terminal left alone.
boost::asio::awaitable<Result<std::optional<nlohmann::json>>> call_persistent_terminal(std::string summary,
                                                                                       std::string project_directory,
                                                                                       CancelToken cancel,
                                                                                       std::uint64_t timeout_secs,
                                                                                       CancelToken withdrawn = CancelToken());

// Seconds between failed attempt n (1-based) and the next one.
inline std::chrono::seconds retry_pause(int failed_attempt) { return std::chrono::seconds(failed_attempt); }

}  // namespace tovik::copilot_cli
