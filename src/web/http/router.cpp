/*
 * Registers handlers by path and method, then runs the one a request asks for. add() groups the
 * methods of a path in one Route; dispatch() looks up the path first and the method second, which
 * is how it tells 404 from 405. Lookups return pointers into the tables, so adding a route while a
 * request is running could leave them dangling.
 */
#include "web/http/router.h"

#include <cctype>

#include "base/ascii.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace tovik::web {

namespace asio = boost::asio;

bool is_json_content_type(std::string_view ct) {
    ct = trim_blanks(ct.substr(0, ct.find(';')));
    auto slash = ct.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = ct.substr(0, slash), sub = ct.substr(slash + 1);
    if (!ascii_iequals(type, "application")) return false;
    if (ascii_iequals(sub, "json")) return true;
    // The length check keeps size() - 5 from wrapping on a short subtype, and it refuses a bare
    // "+json".
    return sub.size() > 5 && ascii_iequals(sub.substr(sub.size() - 5), "+json");
}

// The texts below name the reader's limit.
static_assert(kMaxJsonDepth == 128);
const char* const kJsonTooDeepText = "JSON 嵌套层数超过 128";

// Returns the refusal, or nullopt once the parsed body has been moved into `out`; on a refusal
// `out` is untouched.
std::optional<Response> Router::check_json_body(const Request& req, nlohmann::json& out, TooDeepReply too_deep) {
    auto ct = req.find(http::field::content_type);
    if (ct == req.end() || !is_json_content_type(ct->value())) {
        return Response::text(http::status::unsupported_media_type,
                              "Expected request with `Content-Type: application/json`", "text/plain; charset=utf-8");
    }
    auto parsed = parse_json_bounded(req.body());
    // Tested before the general failure, so that a body nested too deep gets the route's own
    // reply.
    if (parsed.fault == BoundedJson::too_deep) {
        if (too_deep) return too_deep();
        return Response::text(http::status::bad_request,
                              "Failed to parse the request body as JSON: nested deeper than 128 levels",
                              "text/plain; charset=utf-8");
    }
    if (!parsed) {
        return Response::text(http::status::bad_request, "Failed to parse the request body as JSON",
                              "text/plain; charset=utf-8");
    }
    out = std::move(parsed.value);
    return std::nullopt;
}

Router& Router::add(http::verb method, std::string path, bool prefix, Handler h) {
    auto& list = prefix ? prefixes_ : exact_;
    Route* route = nullptr;
    if (prefix) {
        for (auto& r : prefixes_) {
            if (r.path == path) route = &r;
        }
    } else if (auto it = index_.find(path); it != index_.end()) {
        route = &exact_[it->second];
    }
    if (!route) {
        // The index keeps a position, not a pointer, since push_back may move the routes. It is
        // filled before `path` is moved from.
        if (!prefix) index_.emplace(path, exact_.size());
        list.push_back(Route{std::move(path), prefix, {}});
        route = &list.back();
    }
    // Appended without a duplicate check; dispatch() keeps the last match, so a later handler for
    // the same path and method wins.
    route->methods.emplace_back(method, std::move(h));
    return *this;
}

Router& Router::upgrade(std::string path, UpgradeHandler h) {
    upgrades_[std::move(path)] = std::move(h);
    return *this;
}

const UpgradeHandler* Router::find_upgrade(std::string_view path) const {
    auto it = upgrades_.find(std::string(path));
    return it == upgrades_.end() ? nullptr : &it->second;
}

const Router::Route* Router::match(std::string_view path) const {
    // Exact paths win over prefixes; among prefixes the first one added wins, not the longest.
    if (auto it = index_.find(std::string(path)); it != index_.end()) return &exact_[it->second];
    for (const auto& r : prefixes_) {
        if (path.size() > r.path.size() && path.substr(0, r.path.size()) == r.path) return &r;
    }
    return nullptr;
}

asio::awaitable<Response> Router::dispatch(const Request& req, const std::shared_ptr<WebServer>& state) const {
    const std::string_view path = target_path(req.target());
    const Route* route = match(path);
    if (!route) co_return Response::empty(http::status::not_found);

    http::verb method = req.method();
    // The reply still holds the GET body; leaving it out is up to the code that writes it.
    if (method == http::verb::head) method = http::verb::get;
    const Handler* handler = nullptr;
    for (const auto& [m, h] : route->methods) {
        if (m == method) handler = &h;
    }
    if (!handler) {
        Response r = Response::empty(http::status::method_not_allowed);
        std::string allow;
        for (const auto& [m, h] : route->methods) {
            if (!allow.empty()) allow += ',';
            allow += std::string(http::to_string(m));
            if (m == http::verb::get) allow += ",HEAD";
        }
        r.headers.set(http::field::allow, allow);
        co_return r;
    }

    RouteContext ctx{req, state, path, {}};
    if (route->prefix) {
        // Decoded only after matching, so escapes play no part in choosing the route.
        ctx.param = percent_decode(path.substr(route->path.size()));
        if (!utf8::is_valid(ctx.param)) {
            co_return Response::text(http::status::bad_request, "Invalid URL: the path is not valid UTF-8",
                                     "text/plain; charset=utf-8");
        }
    }
    // Awaited here rather than passed on: ctx lives in this coroutine's frame, and the handler
    // works on a reference to it until it finishes.
    co_return co_await (*handler)(ctx);
}

}  // namespace tovik::web
