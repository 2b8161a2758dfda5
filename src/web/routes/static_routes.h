// Static files: /static/*path and /favicon.ico, from the embedded table.
//
// A static address that carries the file's content stamp (`?v=` and the
// first kStampDigits hex digits of its SHA-256, as the build writes into
// every template) names those bytes for good: its reply says that a browser
// may keep it (kStampedCacheControl). Any other address of the same file
// (no stamp, another stamp) gets the plain reply, which a browser asks for
// again on each load.
#pragma once
#include <cstddef>
#include <string_view>

#include "web/http/assets.h"
#include "web/http/http.h"
#include "web/http/router.h"

namespace tovik::web {

inline constexpr std::size_t kStampDigits = 12;
inline constexpr std::string_view kStampedCacheControl = "public, max-age=31536000, immutable";

// 200 with the file and its Content-Type, or 404 with an empty body.
Response serve_static_asset(const AssetTable& table, std::string_view path);
Response serve_static_asset(std::string_view path);  // StaticAssets

// Whether `query` (a request's query string) holds the content stamp of `asset`.
bool carries_stamp(std::string_view query, const AssetRecord& asset);

Response handle_static(RouteContext& ctx);
Response handle_favicon(RouteContext& ctx);

}  // namespace tovik::web
