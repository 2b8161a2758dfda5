// The route table: (method, path) to handler. Adding a route is one line:
//
//   r.get("/api/version", handle_version);
//   r.post_json("/api/submit-feedback", handle_submit_feedback);
//
// A handler takes a RouteContext& (and, for post_json, the parsed body) and
// returns a Response, or an asio::awaitable<Response> when it has to wait.
// Unknown path: 404 with an empty body; known path, other method: 405.
// GET routes also answer HEAD. post_json refuses a non-JSON content type
// with 415 and a body that is not JSON with 400 before the handler runs; a
// body nested deeper than kMaxJsonDepth gets the route's own error reply
// (`too_deep`), or 400 when the route has none.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "web/http/http.h"

namespace tovik::web {

class WebServer;

struct RouteContext {
    const Request& req;
    const std::shared_ptr<WebServer>& state;
    std::string_view path;  // the request path as sent, without the query
    std::string param;      // prefix routes: the rest of the path, percent-decoded
};

using Handler = std::function<boost::asio::awaitable<Response>(RouteContext&)>;

// The reply of a JSON route to a body nested too deep to be read.
using TooDeepReply = Response (*)();

// The text those replies carry.
extern const char* const kJsonTooDeepText;

// Takes over a connection whose request asks for an upgrade on its path
// (the WebSocket endpoint). The request checks have passed already. The
// connection it gets is in web/http/upgrade.h.
struct UpgradeRequest;
using UpgradeHandler = std::function<boost::asio::awaitable<void>(UpgradeRequest)>;

// True when the Content-Type names JSON (application/json or application/*+json).
bool is_json_content_type(std::string_view content_type);

class Router {
public:
    template <class F>
    Router& get(std::string path, F f) {
        return add(http::verb::get, std::move(path), false, wrap(std::move(f)));
    }
    template <class F>
    Router& post(std::string path, F f) {
        return add(http::verb::post, std::move(path), false, wrap(std::move(f)));
    }
    // The handler receives the body parsed as JSON: f(RouteContext&, nlohmann::json&), the
    // handler's to take from.
    template <class F>
    Router& post_json(std::string path, F f, TooDeepReply too_deep = nullptr) {
        return add(http::verb::post, std::move(path), false, wrap_json(std::move(f), too_deep));
    }
    // `prefix` ends with "/"; matches it followed by at least one character,
    // which the handler gets decoded in RouteContext::param (400 when that
    // is not UTF-8).
    template <class F>
    Router& get_prefix(std::string prefix, F f) {
        return add(http::verb::get, std::move(prefix), true, wrap(std::move(f)));
    }
    Router& upgrade(std::string path, UpgradeHandler h);

    boost::asio::awaitable<Response> dispatch(const Request& req, const std::shared_ptr<WebServer>& state) const;
    const UpgradeHandler* find_upgrade(std::string_view path) const;

private:
    struct Route {
        std::string path;
        bool prefix = false;
        std::vector<std::pair<http::verb, Handler>> methods;
    };

    Router& add(http::verb method, std::string path, bool prefix, Handler h);
    const Route* match(std::string_view path) const;

    template <class F>
    static boost::asio::awaitable<Response> call_sync(F f, RouteContext& ctx) {
        co_return f(ctx);
    }
    // The JSON routes' body type is a template parameter (always
    // nlohmann::json): this header then needs only the library's
    // declarations, and the files that add JSON routes, which include the
    // library, instantiate them.
    template <class F, class Json>
    static boost::asio::awaitable<Response> call_sync_json(F f, RouteContext& ctx, Json body) {
        co_return f(ctx, body);
    }
    static boost::asio::awaitable<Response> refuse(Response r) { co_return r; }
    static std::optional<Response> check_json_body(const Request& req, nlohmann::json& out, TooDeepReply too_deep);

    template <class F>
    static Handler wrap(F f) {
        if constexpr (std::is_same_v<std::invoke_result_t<F&, RouteContext&>, boost::asio::awaitable<Response>>) {
            return Handler(std::move(f));
        } else {
            return [f = std::move(f)](RouteContext& ctx) { return call_sync(f, ctx); };
        }
    }
    template <class F, class Json = nlohmann::json>
    static Handler wrap_json(F f, TooDeepReply too_deep) {
        return [f = std::move(f), too_deep](RouteContext& ctx) -> boost::asio::awaitable<Response> {
            Json body;
            if (auto refused = check_json_body(ctx.req, body, too_deep)) return refuse(std::move(*refused));
            if constexpr (std::is_same_v<std::invoke_result_t<F&, RouteContext&, Json&>,
                                         boost::asio::awaitable<Response>>) {
                return call_async_json(f, ctx, std::move(body));
            } else {
                return call_sync_json(f, ctx, std::move(body));
            }
        };
    }
    template <class F, class Json>
    static boost::asio::awaitable<Response> call_async_json(F f, RouteContext& ctx, Json body) {
        co_return co_await f(ctx, body);
    }

    std::vector<Route> exact_;   // looked up through index_
    std::unordered_map<std::string, size_t> index_;
    std::vector<Route> prefixes_;
    std::unordered_map<std::string, UpgradeHandler> upgrades_;
};

}  // namespace tovik::web
