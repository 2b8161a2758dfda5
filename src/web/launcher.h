// The launcher: shows one request of the agent to the user and waits for
// the answer, the timeout or the closed viewer window.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovik::web {

// Desktop mode: MCP_DESKTOP_MODE is "1" or "true" in any letter case.
bool desktop_mode_from(const char* value);

// The text of an answer that timed out after `seconds`.
std::string timeout_reply(std::uint64_t seconds);

extern const char* const kWindowClosedReply;

// Opens this process's page at `url` in the system browser, through a
// private page file that holds the token (write_page_opener), so that the
// token is on no command line. Without such a file the browser gets the
// address without its token, and the page it shows says how to open it.
Result<void> open_page_in_browser(const std::string& url);

// Starts the web server on first use, creates the session, shows the page
// (viewer window or system browser) and waits. Gives the FeedbackResult as
// JSON, or nothing when the session ended without one or was replaced by a
// newer request. Prints nothing.
boost::asio::awaitable<std::optional<nlohmann::json>> launch_ui_and_wait_feedback(std::string project_directory,
                                                                                   std::string summary,
                                                                                   std::uint64_t timeout);

}  // namespace tovik::web
