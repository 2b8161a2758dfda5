// Static files: /static/*path and /favicon.ico, from the embedded table.
#pragma once
#include <string_view>

#include "web/http/assets.h"
#include "web/http/http.h"
#include "web/http/router.h"

namespace tovik::web {

// 200 with the file and its Content-Type, or 404 with an empty body.
Response serve_static_asset(const AssetTable& table, std::string_view path);
Response serve_static_asset(std::string_view path);  // StaticAssets

Response handle_static(RouteContext& ctx);
Response handle_favicon(RouteContext& ctx);

}  // namespace tovik::web
