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

Response handle_static(RouteContext& ctx) { return serve_static_asset(ctx.state->static_assets, ctx.param); }

Response handle_favicon(RouteContext& ctx) { return serve_static_asset(ctx.state->static_assets, "favicon.ico"); }

}  // namespace tovik::web
