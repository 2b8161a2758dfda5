/*
 * Swaps in a new current session and files the old exchange under its project. Archiving, moving
 * out and replacing share one hold of current_session, so no other holder of that lock sees a
 * half-made swap.
 */
#include "web/routes/session_history.h"

#include <nlohmann/json.hpp>

#include "util/time_format.h"

namespace tovik::web {

using nlohmann::json;

void archive_exchange(const std::optional<FeedbackSession>& slot, WebServer& server) {
    if (!slot || slot->summary.empty() || slot->archived) return;
    const FeedbackSession& s = *slot;
    json entry{{"feedback", s.result ? s.result->tovik_back : std::string()},
               {"id", 0},
               {"summary", s.summary},
               {"timestamp", now_rfc3339_utc()}};
    auto history = server.summary_history.lock();
    auto& list = (*history)[s.project_directory];
    list.push_back(std::move(entry));
    // Each call adds one entry, so dropping one is enough. The renumbering below means an entry's
    // id shifts once the oldest goes.
    if (list.size() > kSummaryHistoryLimit) list.erase(list.begin());
    for (size_t i = 0; i < list.size(); ++i) list[i]["id"] = i + 1;
}

std::string create_feedback_session(WebServer& server, std::string project_directory, std::string summary,
                                    std::uint64_t timeout) {
    FeedbackSession fresh =
        FeedbackSession::create(server.executor(), std::move(project_directory), std::move(summary), timeout);
    std::optional<FeedbackSession> old;
    std::string id;
    {
        auto slot = server.current_session.lock();
        archive_exchange(*slot, server);
        // Moving from an optional leaves it engaged; emplace then destroys the moved-from session
        // before building the new one.
        old = std::move(*slot);
        slot->emplace(std::move(fresh));
        (*slot)->announce_new_session();
        id = (*slot)->session_id;
    }
    // `old` ends here, after the lock: its channel closes and its pages move on.
    return id;
}

}  // namespace tovik::web
