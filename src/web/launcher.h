// The launcher: shows one request of the agent to the user and waits for
// the answer, the timeout or the closed viewer window.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::web {

// Desktop mode: MCP_DESKTOP_MODE is "1" or "true" in any letter case.
bool desktop_mode_from(const char* value);

// The text of an answer that timed out after `seconds`.
std::string timeout_reply(std::uint64_t seconds);

extern const char* const kWindowClosedReply;

// Starts the web server on first use, creates the session, shows the page
// (viewer window or system browser) and waits. Gives the FeedbackResult as
// JSON, or nothing when the session ended without one or was replaced by a
// newer request. Prints nothing.
boost::asio::awaitable<std::optional<nlohmann::json>> launch_ui_and_wait_feedback(std::string project_directory,
                                                                                   std::string summary,
                                                                                   std::uint64_t timeout);

}  // namespace tovik::web
