// Static files: /static/*path and /favicon.ico, from the embedded table.
#pragma once
#include <string_view>

#include "web/assets.h"
#include "web/http.h"
#include "web/router.h"

namespace tovik::web {

// 200 with the file, its Content-Type and its validator (ETag, and a
// Cache-Control that asks for revalidation), or 404 with an empty body.
// With a request whose If-None-Match names the file's ETag: 304 without a
// body.
Response serve_static_asset(const AssetTable& table, std::string_view path, const Request* req = nullptr);
Response serve_static_asset(std::string_view path);  // StaticAssets

Response handle_static(RouteContext& ctx);
Response handle_favicon(RouteContext& ctx);

}  // namespace tovik::web
