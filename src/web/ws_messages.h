// What a page sends over its WebSocket besides keep-alives: commands, the
// answer, the inactivity timeout and changed timeout settings.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::web {

class WebServer;

// The substrings that make a page command refused, in the order tested.
extern const char* const kUnsafeCommandPatterns[10];

// The first unsafe pattern found in `command`, or none. A line break
// separates commands as ";" does, so it is refused too (named "\n" or
// "\r" in the reply).
std::optional<std::string> find_unsafe_pattern(std::string_view command);

// "$ {command}\n{stdout}{stderr part}\n[退出码: {code}]".
std::string command_log_entry(const std::string& command, const std::string& out, const std::string& err, int code);

// Handles one text frame. Replies go out on the current session's
// channel; what only the sending page is to see (whether its answer was
// delivered) is given back, for the connection to send.
boost::asio::awaitable<std::optional<std::string>> handle_ws_message(std::string text, std::shared_ptr<WebServer> server);

// In desktop mode: 800 ms after an answer, offers the same session again
// unless it was replaced or taken by a launcher meanwhile.
boost::asio::awaitable<void> reopen_session_after_feedback(std::optional<std::string> session_id,
                                                           std::shared_ptr<WebServer> server);

}  // namespace tovik::web
