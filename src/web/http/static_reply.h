// Static-file replies prepared once: for an embedded file, its status line
// and headers are laid out as bytes once per encoding and connection form,
// and the body is the embedded bytes or their cached compressed form, so a
// repeated request costs one gathered write.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "web/http/http.h"

namespace tovik::web {

struct AssetRecord;

struct PreparedReply {
    std::string head;  // status line and headers, through the empty line
    std::string_view body;
    std::shared_ptr<const std::string> compressed;  // owns `body` when encoded
};

// The prepared reply to `req` for `res`, a 200 whose body is an embedded
// file and whose headers depend on nothing else (Response::prepared) but
// whether the address was stamped (a Cache-Control header, web/static_routes.h);
// built on the first use of each (file, encoding, keep-alive, HTTP version, stamp)
// and kept for the life of the process (nullptr: use the general path). Adds Vary, Content-Encoding,
// Content-Length and Connection as the general path would.
const PreparedReply* prepared_reply(const Request& req, Response& res, bool keep_alive);

// The bytes of the status line and headers as the server writes them.
std::string serialize_head(http::status status, unsigned version, const http::fields& headers,
                           std::size_t content_length, bool keep_alive);

}  // namespace tovik::web
