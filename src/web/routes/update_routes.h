// The update routes: the page reads the update state, checks again,
// starts and follows a download and restarts the program. Every reply is
// status 200 with a JSON object (keys ascending); the outcome is inside.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "web/http/router.h"

namespace tovik::web {

Response handle_update_status(RouteContext& ctx);
Response handle_update_progress(RouteContext& ctx);
boost::asio::awaitable<Response> handle_update_start(RouteContext& ctx);
boost::asio::awaitable<Response> handle_update_recheck(RouteContext& ctx);
boost::asio::awaitable<Response> handle_restart(RouteContext& ctx);

}  // namespace tovik::web
