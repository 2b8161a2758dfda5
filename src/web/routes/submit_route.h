// POST /api/submit-feedback: the current session's answer over plain HTTP.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include "web/http/http.h"
#include "web/http/router.h"

namespace tovik::web {

class WebServer;

// Stores the answer in the current session, wakes its launcher and tells
// the attached pages; never reopens the session afterwards.
nlohmann::json submit_feedback(WebServer& server, nlohmann::json&& body);

Response handle_submit_feedback(RouteContext& ctx, nlohmann::json& body);
// Its error reply to a body nested too deep to be read.
Response submit_feedback_too_deep();

// The notification every attached page gets when an answer was stored.
nlohmann::json feedback_submitted_notification();

}  // namespace tovik::web
