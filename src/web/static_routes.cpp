/*
 * Looks a path up in an asset table and answers 404, 304 or 200; both route handlers pass their
 * request along, so that If-None-Match is honoured, while the overload without a request never
 * yields a 304.
 */
#include "web/static_routes.h"

#include "web/compression.h"
#include "web/server.h"
#include "web/static_reply.h"

namespace tovik::web {

Response serve_static_asset(const AssetTable& table, std::string_view path, const Request* req) {
    const AssetRecord* rec = table.find(path);
    if (!rec) return Response::empty(http::status::not_found);
    const std::string_view type = content_type_for(path);
    const std::string_view etag = asset_etag(*rec);
    if (req) {
        auto inm = req->find(http::field::if_none_match);
        if (inm != req->end() && etag_matches(inm->value(), etag)) {
            Response r = Response::empty(http::status::not_modified);
            r.headers.set(http::field::etag, etag);
            r.headers.set(http::field::cache_control, kStaticCacheControl);
            // Vary depends on the file's type and size, not on the encoding this request accepts.
            if (should_compress(type, rec->content.size())) r.headers.set(http::field::vary, "accept-encoding");
            return r;
        }
    }
    Response r = Response::file(*rec, type);
    r.headers.set(http::field::etag, etag);
    r.headers.set(http::field::cache_control, kStaticCacheControl);
    // Lets prepared_reply reuse this reply's bytes across requests, so no header that varies by
    // request may be set here.
    r.prepared = true;
    return r;
}

Response serve_static_asset(std::string_view path) { return serve_static_asset(StaticAssets, path); }

Response handle_static(RouteContext& ctx) { return serve_static_asset(ctx.state->static_assets, ctx.param, &ctx.req); }

Response handle_favicon(RouteContext& ctx) { return serve_static_asset(ctx.state->static_assets, "favicon.ico", &ctx.req);
}

}  // namespace tovik::web
