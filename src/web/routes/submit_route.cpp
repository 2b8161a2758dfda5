/*
 * Takes an answer from a request body and hands it to the current session, or tells the sender why
 * it was not taken. submit_feedback reads the body leniently, checks the session under its lock,
 * then stores the answer and broadcasts the notification. The HTTP handler only wraps its JSON in
 * a response.
 */
#include "web/routes/submit_route.h"

#include <nlohmann/json.hpp>

#include "web/server.h"
#include "web/session.h"

namespace tovik::web {

using nlohmann::json;

namespace {

std::optional<std::string> string_member(const json& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

json refused(const char* reason, const char* error, const FeedbackSession* current) {
    json r{{"delivered", false}, {"error", error}, {"reason", reason}, {"success", false}};
    r["session_id"] = current != nullptr ? json(current->session_id) : json(nullptr);
    if (current != nullptr && !current->ended_reason.empty()) r["ended_reason"] = current->ended_reason;
    return r;
}

}  // namespace

json feedback_submitted_notification() {
    return json{{"code", "session.feedbackSubmitted"},
                {"messageCode", "session.feedbackSubmitted"},
                {"severity", "success"},
                {"status", "feedback_submitted"},
                {"type", "notification"}};
}

json submit_feedback(WebServer& server, json&& body) {
    const std::optional<std::string> for_session = string_member(body, "session_id");
    const std::optional<std::string> submission = string_member(body, "submission_id");
    std::string feedback = string_member(body, "feedback").value_or("");
    std::vector<ImageData> images;
    if (body.is_object()) {
        // A list that cannot be read costs the images, not the answer: the text is still delivered
        // with an empty list.
        if (auto i = body.find("images"); i != body.end()) {
            if (auto list = read_image_list(std::move(*i))) images = std::move(list).value();
        }
    }
    // Held until the function returns, so two answers arriving together cannot both find s.result
    // empty.
    auto slot = server.current_session.lock();
    if (!*slot) return refused("no_request", "No active session", nullptr);
    FeedbackSession& s = **slot;
    // A body without session_id skips this check and answers whichever session is current.
    if (for_session && *for_session != s.session_id)
        return refused("other_request", "该请求已被新的请求取代，回复未送达", &s);
    // Has to come before the result check: a timed-out session can hold a stored text as well as
    // an ended_reason, and must be reported as "ended", not "answered".
    if (!s.ended_reason.empty()) return refused("ended", "该请求已结束，回复未送达", &s);
    if (s.result) return refused("answered", "该请求已有回复，回复未送达", &s);
    // A session no call waits for: app mode's welcome page, a reopened one.
    if (!s.awaited) return refused("no_request", "没有等待回复的请求，回复未送达", &s);
    s.complete(FeedbackResult{std::move(feedback), s.joined_command_logs(), std::move(images)});
    json told = feedback_submitted_notification();
    if (submission) told["submission_id"] = *submission;
    s.broadcast(told);
    return json{{"delivered", true}, {"session_id", s.session_id}, {"success", true}};
}

Response submit_feedback_too_deep() { return Response::json(json{{"error", kJsonTooDeepText}, {"success", false}}); }

Response handle_submit_feedback(RouteContext& ctx, json& body) {
    return Response::json(submit_feedback(*ctx.state, std::move(body)));
}

}  // namespace tovik::web
