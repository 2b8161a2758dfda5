#include "web/routes/submit_route.h"

#include <nlohmann/json.hpp>

#include "web/server.h"
#include "web/session.h"

namespace tovik::web {

using nlohmann::json;

json feedback_submitted_notification() {
    return json{{"code", "session.feedbackSubmitted"},
                {"messageCode", "session.feedbackSubmitted"},
                {"severity", "success"},
                {"status", "feedback_submitted"},
                {"type", "notification"}};
}

json submit_feedback(WebServer& server, json&& body) {
    std::string feedback;
    std::vector<ImageData> images;
    if (body.is_object()) {
        if (auto f = body.find("feedback"); f != body.end() && f->is_string()) feedback = f->get<std::string>();
        if (auto i = body.find("images"); i != body.end()) {
            if (auto list = read_image_list(std::move(*i))) images = std::move(list).value();
        }
    }
    auto slot = server.current_session.lock();
    if (!*slot) return json{{"error", "No active session"}, {"success", false}};
    FeedbackSession& s = **slot;
    s.complete(FeedbackResult{std::move(feedback), s.joined_command_logs(), std::move(images)});
    s.broadcast(feedback_submitted_notification());
    return json{{"success", true}};
}

Response submit_feedback_too_deep() { return Response::json(json{{"error", kJsonTooDeepText}, {"success", false}}); }

Response handle_submit_feedback(RouteContext& ctx, json& body) {
    return Response::json(submit_feedback(*ctx.state, std::move(body)));
}

}  // namespace tovik::web
