// The body a reply goes out with: compressed by the request's
// Accept-Encoding where that pays (embedded files in the form made at build
// time or cached, other replies compressed per request), with the headers
// that go with it (Content-Encoding, Vary).
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "web/http/http.h"

namespace tovik::web {

// Builds the wire reply for `res` to `req`: compression by Accept-Encoding,
// Content-Length, Vary. The connection code and the tests use it.
struct WireBody {
    std::string owned;
    std::shared_ptr<const std::string> shared;
    std::string_view view;
};
WireBody encode_body(const Request& req, Response& res);

}  // namespace tovik::web
