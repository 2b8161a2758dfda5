// POST /api/submit-feedback: the current session's answer over plain HTTP,
// and the one rule both it and the page's WebSocket answer follow.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include "web/http/http.h"
#include "web/http/router.h"

namespace tovik::web {

class WebServer;

// Hands an answer ({feedback, images, session_id?, submission_id?}) to the
// call that waits for it: the current session, when `session_id` (if
// given) names it, a launcher waits on it and it holds no answer yet.
// Then it stores the answer, wakes the launcher and tells every attached
// page (the notification carries `submission_id`, so the page that sent it
// knows its own). The reply says which: {"delivered": true, "success": true,
// "session_id"} or {"delivered": false, "success": false, "reason", "error",
// "session_id" of the current session or null}, reason one of
// "no_request" (no session, or none a call waits for), "other_request",
// "answered", "ended" (the call ended without an answer; `ended_reason`
// says why). An answer that is not delivered is never stored.
nlohmann::json submit_feedback(WebServer& server, nlohmann::json&& body);

Response handle_submit_feedback(RouteContext& ctx, nlohmann::json& body);
// Its error reply to a body nested too deep to be read.
Response submit_feedback_too_deep();

// The notification every attached page gets when an answer was delivered.
nlohmann::json feedback_submitted_notification();

}  // namespace tovik::web
