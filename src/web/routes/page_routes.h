// The page itself (GET /), the session routes and the small JSON routes of
// the settings, history, log level, version and translations.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "web/http/http.h"
#include "web/http/router.h"

namespace tovik::web {

// The layout saved in the settings file, else "combined-horizontal".
std::string read_layout_mode();
// The last piece of a path split at "/" and "\".
std::string project_dir_short(std::string_view project_directory);

Response handle_index(RouteContext& ctx);

Response handle_session_status(RouteContext& ctx);
Response handle_current_session(RouteContext& ctx);
Response handle_all_sessions(RouteContext& ctx);
Response handle_summary_history(RouteContext& ctx);

Response handle_save_settings(RouteContext& ctx, const nlohmann::json& body);
// The two saves' error replies to a body nested too deep to be stored.
Response save_settings_too_deep();
Response save_session_history_too_deep();
Response handle_load_settings(RouteContext& ctx);
Response handle_save_session_history(RouteContext& ctx, const nlohmann::json& body);
Response handle_load_session_history(RouteContext& ctx);
Response handle_get_log_level(RouteContext& ctx);
Response handle_set_log_level(RouteContext& ctx, const nlohmann::json& body);
Response handle_version(RouteContext& ctx);
Response handle_translations(RouteContext& ctx);

// The short page a request refused for its token gets: the address lacks
// its key, and how to open the page again. In the language the request
// names (`lang=`, else Accept-Language), else in Chinese and English; it
// names no secret.
std::string refusal_page(const Request& req);

}  // namespace tovik::web
