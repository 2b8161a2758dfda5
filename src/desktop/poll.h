// The viewer's session poll: asks the web server about its current session
// once a second and brings the window back when a new session waits for
// an answer.
#pragma once
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "desktop/window.h"

namespace tovik::desktop {

// What the poll remembers between replies.
struct SessionPollState {
    std::optional<std::string> last_session_id;
    bool previous_had_no_session = false;
};

// Takes one reply body (JSON text from GET /api/current-session) and tells
// whether the window is to be restored for it. A body that is not JSON
// changes nothing.
bool session_poll_step(SessionPollState& state, std::string_view body);

// "{url}/api/current-session", without a doubled slash when the URL ends
// in one.
std::string current_session_url(std::string_view viewer_url);

struct SessionPollTiming {
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds request_timeout{3000};
};

// The poll loop: waits an interval, asks, posts Restore when a reply calls
// for it, and again, until `stop` is requested (the viewer never asks).
// Failed requests are retried silently.
// `token` (may be empty) is the server's token.
void poll_current_session(const std::string& viewer_url, const PostCommand& post, std::stop_token stop = {},
                          SessionPollTiming timing = {}, const std::string& token = {});

// Starts the poll on a detached thread of its own. False when no thread
// could be started.
bool start_session_poll_thread(std::string viewer_url, PostCommand post, std::string token = {});

}  // namespace tovik::desktop
