// A small blocking HTTP/1.1 client for plain http addresses: the viewer
// asks the local web server about its session, and app mode looks for
// and wakes other running instances.
#pragma once
#include <chrono>
#include <string>

#include "base/result.h"

namespace tovik::desktop {

struct HttpReply {
    unsigned status = 0;
    std::string body;
    std::string etag;  // the ETag header, "" without one
};

inline constexpr std::size_t kDefaultMaxBody = 8 * 1024 * 1024;

// GETs `url` ("http://host[:port][/path]") and reads the whole reply within
// `timeout` in all (name lookup, connect, send, receive). Any status counts
// as a reply; failures are transport errors, an address that is not plain
// http, or a body over `max_body` bytes. A non-empty `token` is sent in the
// token header (the token of our own servers: web::peer_token_for), a
// non-empty `if_none_match` as If-None-Match (the server answers 304
// without a body when its reply still has that tag).
Result<HttpReply> http_get(const std::string& url, std::chrono::milliseconds timeout,
                           std::size_t max_body = kDefaultMaxBody, const std::string& token = {},
                           const std::string& if_none_match = {});

// The same for any method, with `body` sent as `content_type` when not empty.
Result<HttpReply> http_request(const std::string& method, const std::string& url, const std::string& body,
                               const std::string& content_type, std::chrono::milliseconds timeout,
                               std::size_t max_body = kDefaultMaxBody, const std::string& token = {},
                               const std::string& if_none_match = {});

}  // namespace tovik::desktop
