// Static-file replies prepared once: for an embedded file, its status line
// and headers are laid out as bytes once per encoding and connection form,
// and the body is the embedded bytes or their cached compressed form, so a
// repeated request costs one gathered write. Also the file's validator
// (ETag) and the If-None-Match check behind 304 replies.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "web/http.h"

namespace tovik::web {

struct AssetRecord;

// What the page's files are sent with: every use revalidates (a 304 costs
// a few bytes), so a file that a new build of the program changed is never
// taken from a browser's cache, whatever its ?v= query says.
inline constexpr std::string_view kStaticCacheControl = "no-cache";

// A weak validator ("W/" and a quoted digest of the file's bytes): weak,
// because every encoding of the file shares it.
std::string_view asset_etag(const AssetRecord& asset);

// True when an If-None-Match value names `etag` (weak comparison) or is "*".
bool etag_matches(std::string_view if_none_match, std::string_view etag);

struct PreparedReply {
    std::string head;  // status line and headers, through the empty line
    std::string_view body;
    std::shared_ptr<const std::string> compressed;  // owns `body` when encoded
};

// The prepared reply to `req` for `res`, a 200 whose body is an embedded
// file and whose headers depend on nothing else (Response::prepared);
// built on the first use of each (file, encoding, keep-alive, HTTP version)
// and kept for the life of the process (nullptr: use the general path). Adds Vary, Content-Encoding,
// Content-Length and Connection as the general path would.
const PreparedReply* prepared_reply(const Request& req, Response& res, bool keep_alive);

// The bytes of the status line and headers as the server writes them.
std::string serialize_head(http::status status, unsigned version, const http::fields& headers,
                           std::size_t content_length, bool keep_alive);

}  // namespace tovik::web
