/*
 * Builds a small route table: feedback submission as JSON, static files by path prefix, the icon
 * and the WebSocket upgrade.
 */
#include "web/routes.h"

#include "web/static_routes.h"
#include "web/submit_route.h"
#include "web/ws.h"

namespace tovik::web {

Router create_router(std::shared_ptr<WebServer> /*state*/) {
    Router r;
    r.post_json("/api/submit-feedback", handle_submit_feedback);
    r.get_prefix("/static/", handle_static);
    r.get("/favicon.ico", handle_favicon);
    r.upgrade("/ws", ws_route_handler);
    return r;
}

}  // namespace tovik::web
