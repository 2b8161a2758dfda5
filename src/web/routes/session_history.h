// Creating the current session, and the per-project summary history of
// finished exchanges.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "web/server.h"
#include "web/session.h"

namespace tovik::web {

// Makes a new session the server's current one: archives the previous
// exchange when due, replaces the session (the old channel closes, which
// moves open pages to the new one) and announces the new session, all in
// one hold of the current_session lock. Returns the new session's id.
std::string create_feedback_session(WebServer& server, std::string project_directory, std::string summary,
                                    std::uint64_t timeout);

// Appends the session's exchange to its project's list (at most 20,
// renumbered 1..n oldest first) unless there is no session, its summary is
// empty or it is archived already. The caller holds the current_session
// lock; this takes summary_history after it. It does not set `archived`.
void archive_exchange(const std::optional<FeedbackSession>& slot, WebServer& server);

}  // namespace tovik::web
