/*
 * Binds each method and path of the web server to its handler. The table only connects: page,
 * session and profile-file handlers come from page_routes, and feedback, updates, static files and
 * the WebSocket from their own headers. The path constants must match what the page requests.
 */
#include "web/routes/routes.h"

#include <nlohmann/json.hpp>

#include "web/routes/page_routes.h"
#include "web/routes/static_routes.h"
#include "web/routes/submit_route.h"
#include "web/routes/update_routes.h"
#include "web/http/upgrade.h"
#include "web/ws.h"

namespace tovik::web {

Router create_router(std::shared_ptr<WebServer> /*state*/) {
    Router r;
    r.get("/", handle_index);
    r.get("/api/session-status", handle_session_status);
    r.get("/api/current-session", handle_current_session);
    r.get("/api/all-sessions", handle_all_sessions);
    r.get("/api/summary-history", handle_summary_history);
    // The third argument answers a body nested too deep, in the form the page reads from this
    // route. The log-level post passes none.
    r.post_json("/api/save-settings", handle_save_settings, save_settings_too_deep);
    r.get("/api/load-settings", handle_load_settings);
    r.post_json("/api/save-session-history", handle_save_session_history, save_session_history_too_deep);
    r.get("/api/load-session-history", handle_load_session_history);
    r.get("/api/log-level", handle_get_log_level);
    r.post_json("/api/log-level", handle_set_log_level);
    r.get("/api/version", handle_version);
    r.get("/api/translations", handle_translations);
    r.post_json("/api/submit-feedback", handle_submit_feedback, submit_feedback_too_deep);
    r.get("/api/update-status", handle_update_status);
    r.get("/api/update-progress", handle_update_progress);
    r.post("/api/update-start", handle_update_start);
    r.post("/api/update-recheck", handle_update_recheck);
    r.post("/api/restart", handle_restart);
    // Matches by prefix, so one handler serves every path below /static/.
    r.get_prefix("/static/", handle_static);
    r.get("/favicon.ico", handle_favicon);
    r.upgrade("/ws", ws_route_handler);
    return r;
}

}  // namespace tovik::web
