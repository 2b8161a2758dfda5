// HTTP plumbing shared by the router, the handlers and the connection code.
#pragma once
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::web {

namespace http = boost::beast::http;

struct AssetRecord;

using Request = http::request<http::string_body>;

// A reply as handlers build it. The connection code adds Content-Length,
// compression and keep-alive when it writes it.
struct Response {
    http::status status = http::status::ok;
    http::fields headers;
    std::string body;
    // When set, the body is this embedded file's content (not copied), and
    // its compressed forms are cached.
    const AssetRecord* asset = nullptr;
    // Set when the reply depends on nothing but `asset`, the encoding and
    // the connection form: the connection code may then send bytes it laid
    // out once (web/http/static_reply.h). Adding a header clears the promise.
    bool prepared = false;

    std::string_view body_view() const;

    static Response empty(http::status status);
    // Compact JSON, status 200, application/json.
    static Response json(const nlohmann::json& value);
    static Response text(http::status status, std::string body, std::string_view content_type);
    static Response html(std::string body);  // 200, text/html; charset=utf-8
    static Response file(const AssetRecord& asset, std::string_view content_type);
};

// The request target's path without the query, and the query alone.
std::string_view target_path(std::string_view target);
std::string_view target_query(std::string_view target);

// Percent-decodes; an invalid escape is kept as it is.
std::string percent_decode(std::string_view s);

// The value of the first `name=` parameter of a query string, decoded.
std::optional<std::string> query_param(std::string_view query, std::string_view name);


// An entity tag made of the values a reply carries: a hash of them, quoted.
// The same values in the same order give the same tag in any process.
class ReplyTag {
public:
    ReplyTag& add(std::string_view bytes);
    ReplyTag& add(std::uint64_t value);
    std::string text() const;

private:
    std::uint64_t hash_ = 0x9e3779b97f4a7c15ull;
};

// Whether the request's If-None-Match names `etag` (or is "*"); a weak
// tag ("W/...") counts as its strong form.
bool if_none_match_hits(const Request& req, std::string_view etag);

}  // namespace tovik::web
