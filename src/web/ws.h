// The page's WebSocket: one task per connection that keeps the page
// attached to the current feedback session.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "web/http/router.h"

namespace tovik::web {

class WebServer;
class FeedbackSession;

inline constexpr std::size_t kMaxWsMessage = 64ull * 1024 * 1024;
// What all connections together may hold of messages still being read; a
// message that would go past it is refused with close code 1009, and its
// connection ends.
inline constexpr std::size_t kMaxWsBuffered = 2 * kMaxWsMessage;

// The session-sync message for `s`, built under the current_session lock.
std::string session_sync_message(const FeedbackSession& s);

// The upgrade handler of GET /ws: answers 101 and runs the connection.
boost::asio::awaitable<void> ws_route_handler(UpgradeRequest up);

}  // namespace tovik::web
