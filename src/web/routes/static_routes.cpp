/*
 * Looks a request path up in the embedded asset table and answers with the file or an empty 404; a
 * request whose query carries the file's content stamp also gets the cache header that lets a
 * browser keep it.
 */
#include "web/routes/static_routes.h"

#include "web/server.h"
#include "web/http/static_reply.h"

namespace tovik::web {

Response serve_static_asset(const AssetTable& table, std::string_view path) {
    const AssetRecord* rec = table.find(path);
    if (!rec) return Response::empty(http::status::not_found);
    Response r = Response::file(*rec, content_type_for(path));
    r.prepared = true;
    return r;
}

Response serve_static_asset(std::string_view path) { return serve_static_asset(StaticAssets, path); }

bool carries_stamp(std::string_view query, const AssetRecord& asset) {
    const auto v = query_param(query, "v");
    // The exact length is settled first, so the loop may index kStampDigits characters.
    if (!v || v->size() != kStampDigits) return false;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < kStampDigits; ++i) {
        // Two digits per byte, high half first: a digest that starts 0x0a 0x1b is compared as '0',
        // 'a', '1', 'b'.
        const std::uint8_t byte = asset.sha256[i / 2];
        if ((*v)[i] != kHex[i % 2 == 0 ? byte >> 4 : byte & 0x0f]) return false;
    }
    return true;
}

Response handle_static(RouteContext& ctx) {
    Response r = serve_static_asset(ctx.state->static_assets, ctx.param);
    // Still prepared: the header is the same for every stamped request of the file.
    if (r.asset && carries_stamp(target_query(ctx.req.target()), *r.asset))
        r.headers.set(http::field::cache_control, kStampedCacheControl);
    return r;
}

Response handle_favicon(RouteContext& ctx) { return serve_static_asset(ctx.state->static_assets, "favicon.ico"); }

}  // namespace tovik::web
