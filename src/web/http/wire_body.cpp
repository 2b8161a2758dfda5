/*
 * Picks the bytes a reply goes out with and keeps Content-Encoding and Vary in step with them. The
 * view starts on the response's own body and moves to a compressed form once one is at hand, so an
 * early return leaves a valid plain reply.
 */
#include "web/http/wire_body.h"

#include "web/http/assets.h"
#include "web/http/compression.h"
#include "web/http/static_reply.h"

namespace tovik::web {

WireBody encode_body(const Request& req, Response& res) {
    WireBody out;
    out.view = res.body_view();
    if (res.headers.find(http::field::content_encoding) != res.headers.end()) return out;
    auto ct = res.headers.find(http::field::content_type);
    const std::string_view content_type = ct == res.headers.end() ? std::string_view{} : std::string_view(ct->value());
    if (!should_compress(content_type, out.view.size())) return out;
    // Set before Accept-Encoding is looked at, so a compressible reply that goes out plain carries
    // it too.
    res.headers.set(http::field::vary, "accept-encoding");
    auto ae = req.find(http::field::accept_encoding);
    if (ae == req.end()) return out;
    const Encoding enc = res.asset ? choose_encoding(ae->value(), br_and_zstd_for(*res.asset)) : choose_encoding(ae->value());
    if (enc == Encoding::identity) return out;
    if (res.asset) {
        if (auto form = precompressed_form(*res.asset, enc); !form.empty()) {
            // Made at build time, and as long-lived as the file itself.
            out.view = form;
        } else {
            // The shared pointer travels with the view and keeps the cached bytes alive until the
            // reply is written.
            out.shared = cached_compress(res.asset, out.view, enc);
            if (!out.shared) return out;
            out.view = *out.shared;
        }
    } else {
        auto c = compress(enc, out.view, Effort::moderate);
        if (!c) return out;
        out.owned = std::move(*c);
        out.view = out.owned;
    }
    res.headers.set(http::field::content_encoding, encoding_name(enc));
    return out;
}

}  // namespace tovik::web
