/*
 * Checks prepared replies byte for byte against the general path. general_bytes runs encode_body
 * and lets Beast write the message; the tests join the head and body that prepared_reply gives and
 * expect the same string. Since replies stay cached for the life of the process, most cases run
 * two rounds, the first to build the entry and the second to read it back.
 */
#include "web/http/static_reply.h"

#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>

#include <sstream>

#include "web/http/assets.h"
#include "web/http/test_assets.h"
#include "web/http/wire_body.h"

namespace tovik::web {
namespace {

using testing::kJs;
using testing::kPng;
// The brotli and zstd members are left out here, so these two records carry only their plain
// bytes, unlike the record in BuildTimeFormsAreSentAsTheyAre.
const AssetRecord kAssetJs{"js/app.js", std::nullopt, std::nullopt, {}, kJs};
const AssetRecord kAssetPng{"icon.png", std::nullopt, std::nullopt, {}, kPng};

// The general path's bytes for the same reply, as Beast writes them.
std::string general_bytes(const Request& req, Response res, bool keep_alive) {
    // Has to run before the header loop: the Content-Encoding that a prepared head carries can
    // reach msg only through res.headers.
    WireBody body = encode_body(req, res);
    http::response<http::string_body> msg{res.status, req.version()};
    // set replaces a field of the same name, so a repeated header would come out once, with its
    // last value.
    for (const auto& f : res.headers) msg.set(f.name_string(), f.value());
    msg.body() = std::string(body.view);
    msg.content_length(body.view.size());
    // What this writes depends on the version given to msg above: HTTP/1.1 states only "close" and
    // HTTP/1.0 only "keep-alive".
    msg.keep_alive(keep_alive);
    std::ostringstream os;
    os << msg;
    return os.str();
}

// Sets the promise prepared_reply asks for; without the flag it gives nullptr, as
// OnlyPromisedRepliesArePrepared shows.
Response static_reply(const AssetRecord& asset, std::string_view type) {
    Response r = Response::file(asset, type);
    r.prepared = true;
    return r;
}

TEST(StaticReply, PreparedBytesAreTheGeneralPathsBytes) {
    for (const AssetRecord* asset : {&kAssetJs, &kAssetPng}) {
        const std::string_view type = asset == &kAssetPng ? "image/png" : "text/javascript";
        // The empty string stands for a request without Accept-Encoding, and "gzip;q=0" names a
        // coding only to refuse it. Seven values, two versions and two connection forms make 28
        // keys per asset.
        for (const char* enc : {"", "gzip", "deflate", "br", "zstd", "identity", "gzip;q=0"}) {
            for (unsigned version : {10u, 11u}) {
                for (bool keep : {false, true}) {
                    Request req{http::verb::get, "/static/x", version};
                    if (*enc) req.set(http::field::accept_encoding, enc);
                    for (int round = 0; round < 2; ++round) {  // built, then taken from the cache
                        Response res = static_reply(*asset, type);
                        const PreparedReply* p = prepared_reply(req, res, keep);
                        ASSERT_NE(p, nullptr);
                        // The general side gets a fresh Response because prepared_reply takes res
                        // by non-const reference and may have changed its headers.
                        EXPECT_EQ(p->head + std::string(p->body), general_bytes(req, static_reply(*asset, type), keep))
                            << asset->path << " " << enc << " " << version << " " << keep;
                    }
                }
            }
        }
    }
}

TEST(StaticReply, BuildTimeFormsAreSentAsTheyAre) {
    // The two encoded forms are plain words, not real compressed data, so a match proves the
    // stored bytes go out without being encoded again.
    const AssetRecord made{"js/made.js", std::nullopt, std::nullopt, {}, kJs, "the brotli form", "the zstd form"};
    struct Case {
        const char* accept;
        const char* encoding;
        std::string_view body;
    } cases[] = {
        {"br", "br", made.brotli},
        {"gzip, br, zstd", "zstd", made.zstd},
        {"br;q=1, zstd;q=0.5", "br", made.brotli},
    };
    // With equal weights zstd is expected ahead of br and gzip; in the last case br wins, because
    // its weight of 1 beats 0.5.
    for (const auto& c : cases) {
        for (int round = 0; round < 2; ++round) {  // built, then taken from the cache
            Request req{http::verb::get, "/static/x", 11};
            req.set(http::field::accept_encoding, c.accept);
            Response res = static_reply(made, "text/javascript");
            const PreparedReply* p = prepared_reply(req, res, true);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->body, c.body) << c.accept;
            EXPECT_NE(p->head.find(std::string("Content-Encoding: ") + c.encoding + "\r\n"), std::string::npos) << p->head;
            EXPECT_EQ(p->head + std::string(p->body), general_bytes(req, static_reply(made, "text/javascript"), true));
        }
    }
}

TEST(StaticReply, OnlyPromisedRepliesArePrepared) {
    Request req{http::verb::get, "/static/x", 11};
    Response plain = Response::file(kAssetJs, "text/javascript");
    EXPECT_EQ(prepared_reply(req, plain, true), nullptr);
    Response text = Response::text(http::status::ok, kJs, "text/javascript");
    text.prepared = true;
    EXPECT_EQ(prepared_reply(req, text, true), nullptr);
    // Flag and file are both in order here, so the refusal comes from version 9 (HTTP/0.9) alone.
    Response old = static_reply(kAssetJs, "text/javascript");
    Request req09{http::verb::get, "/static/x", 9};
    EXPECT_EQ(prepared_reply(req09, old, true), nullptr);
}

TEST(StaticReply, StampedAndPlainRepliesOfOneFileKeepTheirOwnHeads) {
    const AssetRecord file{"js/stamped.js", std::nullopt, std::nullopt, {}, kJs};
    for (int round = 0; round < 2; ++round) {  // built, then taken from the cache
        // Going back to the plain form after the stamped one also catches a stamped head that has
        // replaced the plain entry.
        for (bool stamped : {false, true, false}) {
            Request req{http::verb::get, "/static/x", 11};
            Response res = static_reply(file, "text/javascript");
            if (stamped) res.headers.set(http::field::cache_control, "public, max-age=31536000, immutable");
            const PreparedReply* p = prepared_reply(req, res, true);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->head.find("Cache-Control: ") != std::string::npos, stamped) << p->head;
            EXPECT_EQ(p->head + std::string(p->body), general_bytes(req, res, true));
        }
    }
}

}  // namespace
}  // namespace tovik::web
