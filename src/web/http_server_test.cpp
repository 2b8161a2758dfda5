// The real server on a system-assigned port, driven by a real HTTP client.
#include "web/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "web/routes/routes.h"
#include "web/routes/session_history.h"
#include "web/http/test_assets.h"
#include "web/http/test_decode.h"
#include "web/test_http.h"
#include "web/http/token.h"
#include "web/http/upgrade.h"

namespace tovik::web {
namespace {

using testing::Client;
using testing::Reply;
using testing::ServerFixture;
using http::field;
using http::verb;

using testing::kJs;
using testing::kPng;
using testing::repeat;

// The strings have to stay above kFiles, and kFiles above kTable: within one file, objects that
// need code to set them up are initialised in the order of their definitions.
const std::string kCss = repeat("body { color: #eee; background: #1e1e1e; }\n", 50);
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\">" + repeat("<rect width=\"1\" height=\"1\"/>", 40) + "</svg>";
const std::string kIco = repeat("ICO!", 64);
const std::string kIndex = "<!doctype html><title>loader</title>" + repeat("<p>loading</p>", 10);

// A table as the build would make it: sorted by path.
const AssetRecord kFiles[] = {
    {"css/styles.css", std::nullopt, std::nullopt, {}, kCss},
    {"favicon.ico", std::nullopt, std::nullopt, {}, kIco},
    {"icon.svg", std::nullopt, std::nullopt, {}, kSvg},
    {"img/icon-192.png", std::nullopt, std::nullopt, {}, kPng},
    {"index.html", std::nullopt, std::nullopt, {}, kIndex},
    {"js/app.js", std::nullopt, std::nullopt, {}, kJs},
    {"js/模块.js", std::nullopt, std::nullopt, {}, kJs},
};
const AssetTable kTable(kFiles, std::size(kFiles));

// GoogleTest builds a new fixture object for each test, so every test here has its own server on
// its own port, and state left by one is not seen by the next.
class HttpServerTest : public ::testing::Test {
protected:
    ServerFixture fx{kTable};
    std::uint16_t port() const { return fx.server->port(); }
};

TEST_F(HttpServerTest, StartsOnTheBoundPortAndRecordsIt) {
    ASSERT_TRUE(fx.server->listening());
    // Port 0 would mean that the server reports the port it asked for, not the one the system gave
    // it.
    EXPECT_NE(port(), 0);
    EXPECT_EQ(fx.url, "http://127.0.0.1:" + std::to_string(port()));
    EXPECT_EQ(fx.server->url(), fx.url);
}

// Besides types and bodies this checks path handling: percent-decoding comes before the lookup, a
// backslash then counts as a separator, and the query is cut off.
TEST_F(HttpServerTest, StaticFilesWithTheirTypes) {
    Client c(port());
    struct Case {
        const char* target;
        const char* type;
        const std::string* body;
    } cases[] = {
        {"/static/css/styles.css", "text/css", &kCss},
        {"/static/js/app.js", "text/javascript", &kJs},
        {"/static/icon.svg", "image/svg+xml", &kSvg},
        {"/static/img/icon-192.png", "image/png", &kPng},
        {"/static/index.html", "text/html", &kIndex},
        {"/static/favicon.ico", "image/x-icon", &kIco},
        {"/favicon.ico", "image/x-icon", &kIco},
        {"/static/css%5Cstyles.css", "text/css", &kCss},       // a backslash after decoding
        {"/static/js/%E6%A8%A1%E5%9D%97.js", "text/javascript", &kJs},
        {"/static/css/styles.css?lang=en", "text/css", &kCss},  // the query is not part of the path
    };
    for (const auto& k : cases) {
        Reply r = c.get(k.target);  // one kept-alive connection for all
        EXPECT_EQ(r.status, 200u) << k.target;
        EXPECT_EQ(r.header(field::content_type), k.type) << k.target;
        EXPECT_EQ(r.body, *k.body) << k.target;
        // No case asks for an encoding, so even the compressible types must come back as stored.
        EXPECT_FALSE(r.has(field::content_encoding)) << k.target;
        EXPECT_FALSE(r.closed) << k.target;
        // Without this header a browser does not let a page of another origin read the reply.
        EXPECT_FALSE(r.has(field::access_control_allow_origin));
        EXPECT_FALSE(r.has(field::cache_control));
        EXPECT_FALSE(r.has(field::etag));
        EXPECT_FALSE(r.has(field::last_modified));
    }
}

// All cases and the request after the loop share one connection. A 404 or 405 made by the router
// is an ordinary reply and leaves it open, unlike a refusal by the access check, which ends it.
TEST_F(HttpServerTest, UnknownPathsAndMethods) {
    Client c(port());
    struct Case {
        verb method;
        const char* target;
        unsigned status;
    } cases[] = {
        {verb::get, "/static/CSS/styles.css", 404},
        {verb::get, "/static/./css/styles.css", 404},
        {verb::get, "/static/../static/css/styles.css", 404},
        {verb::get, "/static//css/styles.css", 404},
        {verb::get, "/static/", 404},
        {verb::get, "/static", 404},
        {verb::get, "/static/missing.js", 404},
        {verb::get, "/health", 404},
        {verb::post, "/api/add-user-message", 404},
        {verb::post, "/api/register-tab", 404},
        {verb::get, "/favicon.ico/", 404},
        {verb::get, "/api/submit-feedback", 405},
        {verb::post, "/favicon.ico", 405},
        {verb::put, "/static/js/app.js", 405},
        {verb::options, "/api/submit-feedback", 405},  // no cross-origin preflight
        {verb::get, "/static/%FF%FE", 400},              // not UTF-8 once decoded
    };
    for (const auto& k : cases) {
        Reply r = c.send(k.method, k.target);
        EXPECT_EQ(r.status, k.status) << k.target;
        // A 400 may carry a text, so its body is left unchecked; the other statuses must come with
        // none.
        if (k.status != 400) EXPECT_EQ(r.body, "") << k.target;
        EXPECT_FALSE(r.has(field::access_control_allow_origin));
    }
    // A 405 has to name the methods the path does take. The loop compares status and body only, so
    // one such reply is fetched again for its Allow field.
    Reply r = c.send(verb::get, "/api/submit-feedback");
    EXPECT_EQ(r.header(field::allow), "POST");
}

TEST_F(HttpServerTest, HeadAnswersHeadersOnly) {
    Client c(port());
    Reply r = c.send(verb::head, "/static/js/app.js");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header(field::content_type), "text/javascript");
    // The length is that of the body a GET would bring, although no body follows.
    EXPECT_EQ(r.header(field::content_length), std::to_string(kJs.size()));
    // Body bytes sent by mistake would stay in the connection and be taken for the start of the
    // next reply, which the GET below would show.
    EXPECT_EQ(r.body, "");
    // The connection is still usable afterwards.
    EXPECT_EQ(c.get("/static/js/app.js").body, kJs);
}

// A refusal for the token: the short page, in Chinese and English when the
// request names no language, naming no secret, and the connection ends.
void expect_refusal_page(const Reply& r) {
    EXPECT_EQ(r.status, 403u);
    // end_connection() sets a type only when the ending has a page, and serve_requests() fills in
    // the page only for a missing or wrong token.
    EXPECT_EQ(r.header(field::content_type), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("密钥"), std::string::npos) << r.body;
    // The page goes to someone who did not present the token, so showing it there would hand out
    // the access just refused.
    EXPECT_EQ(r.body.find(process_token()), std::string::npos);
    EXPECT_TRUE(r.closed);
}

// write_response() asks prepared_reply() first and tells it whether the connection is kept. A
// ready-made head sent on the wrong kind of connection would show here as a wrong state of the
// connection or a wrong length.
TEST_F(HttpServerTest, PreparedRepliesKeepTheConnectionForm) {
    // HTTP/1.0 keeps the connection only when asked to; HEAD and GET of the
    // same file alternate on one connection.
    {
        Client c(port());
        // Built by hand to get version 10, which is how Beast writes HTTP/1.0. The same object is
        // sent several times and then once more without its Connection field.
        http::request<http::string_body> req{verb::get, "/static/js/app.js", 10};
        req.set(field::host, c.host_header());
        req.set(kTokenHeader, process_token());
        req.set(field::connection, "keep-alive");
        for (int i = 0; i < 3; ++i) {
            http::write(c.socket(), req);
            Reply r = c.read();
            EXPECT_EQ(r.status, 200u);
            EXPECT_EQ(r.body, kJs);
            EXPECT_FALSE(r.closed);
        }
        // Without the field an HTTP/1.0 request means close, so the next reply is the connection's
        // last.
        req.erase(field::connection);
        http::write(c.socket(), req);
        Reply last = c.read();
        EXPECT_EQ(last.body, kJs);
        EXPECT_TRUE(last.closed);
    }
    Client c(port());
    for (int i = 0; i < 3; ++i) {
        Reply head = c.send(verb::head, "/static/js/app.js", {{field::accept_encoding, "zstd"}});
        EXPECT_EQ(head.body, "");
        Reply get = c.get("/static/js/app.js", {{field::accept_encoding, "zstd"}});
        // Both requests ask for zstd, so HEAD has to announce the compressed size, not the size of
        // the file. Decoding the GET's body then shows that the announced length covered the whole
        // of it.
        EXPECT_EQ(head.header(field::content_length), std::to_string(get.body.size()));
        EXPECT_EQ(testing::decode("zstd", get.body), kJs);
    }
}

TEST_F(HttpServerTest, EveryEncodingDecodesToTheOriginalBytes) {
    Client c(port());
    for (const char* enc : {"gzip", "deflate", "br", "zstd"}) {
        for (int round = 0; round < 2; ++round) {  // the second one comes from the cache
            Reply r = c.get("/static/js/app.js", {{field::accept_encoding, enc}});
            ASSERT_EQ(r.status, 200u);
            EXPECT_EQ(r.header(field::content_encoding), enc);
            // Tells a cache on the way to keep replies apart by the request's Accept-Encoding, so
            // that a client does not get an encoding it cannot read.
            EXPECT_EQ(r.header(field::vary), "accept-encoding");
            EXPECT_LT(r.body.size(), kJs.size());
            EXPECT_EQ(testing::decode(enc, r.body), kJs) << enc;
        }
    }
    // A browser's header picks one of them.
    Reply r = c.get("/static/css/styles.css", {{field::accept_encoding, "gzip, deflate, br, zstd"}});
    // Which of the four is chosen is left to the server: the test decodes by the encoding the
    // reply names.
    EXPECT_EQ(testing::decode(r.header(field::content_encoding), r.body), kCss);
}

TEST_F(HttpServerTest, CompressionSkipsPngAndSmallRepliesButNotSvg) {
    Client c(port());
    Reply png = c.get("/static/img/icon-192.png", {{field::accept_encoding, "gzip"}});
    // PNG data is compressed already, so a second pass would cost time and save next to nothing.
    EXPECT_FALSE(png.has(field::content_encoding));
    EXPECT_EQ(png.body, kPng);
    Reply svg = c.get("/static/icon.svg", {{field::accept_encoding, "gzip"}});
    // SVG is text although its type starts with image/; a rule that skipped every image type would
    // fail here.
    EXPECT_EQ(svg.header(field::content_encoding), "gzip");
    EXPECT_EQ(testing::decode("gzip", svg.body), kSvg);
    // The refusal of an answer with no session is long enough: compressed;
    // {"sessions":[]} is 15 bytes: sent as it is.
    Reply none = c.post_json("/api/submit-feedback", "{}", {{field::accept_encoding, "br"}});
    EXPECT_EQ(none.header(field::content_encoding), "br");
    EXPECT_EQ(testing::decode("br", none.body),
              R"({"delivered":false,"error":"No active session","reason":"no_request","session_id":null,"success":false})");
    Reply ok = c.get("/api/all-sessions", {{field::accept_encoding, "br"}});
    // The client accepts br, but encode_body() asks should_compress() with the type and size
    // before it looks at Accept-Encoding, so a reply this short stays plain.
    EXPECT_FALSE(ok.has(field::content_encoding));
    EXPECT_EQ(ok.body, R"({"sessions":[]})");
    EXPECT_EQ(ok.header(field::content_type), "application/json");
}

TEST_F(HttpServerTest, JsonRoutesRefuseWrongTypeAndBadBody) {
    // One connection serves the whole test. The body is read in full before the router sees the
    // request, so a 415 or 400 from a route leaves nothing unread that could be mistaken for the
    // next request.
    Client c(port());
    Reply no_type = c.send(verb::post, "/api/submit-feedback", {}, "{}", true);
    EXPECT_EQ(no_type.status, 415u);
    Reply text = c.send(verb::post, "/api/submit-feedback", {{field::content_type, "text/plain"}}, "{}", true);
    EXPECT_EQ(text.status, 415u);
    Reply bad = c.post_json("/api/submit-feedback", "{not json");
    EXPECT_EQ(bad.status, 400u);
    // An empty body is not valid JSON and is refused like a malformed one; it does not count as
    // {}.
    Reply empty = c.post_json("/api/submit-feedback", "");
    EXPECT_EQ(empty.status, 400u);
    // Parameters after the media type do not matter, and below a type with the +json suffix is
    // taken as JSON too.
    Reply charset = c.send(verb::post, "/api/submit-feedback",
                           {{field::content_type, "application/json; charset=utf-8"}}, "{}", true);
    EXPECT_EQ(charset.status, 200u);
    Reply suffix = c.send(verb::post, "/api/submit-feedback", {{field::content_type, "application/ld+json"}}, "{}",
                          true);
    EXPECT_EQ(suffix.status, 200u);
}

// A foreign Host is refused even on a GET, while a foreign Origin matters on a POST and not on a
// plain GET.
TEST_F(HttpServerTest, RefusesForeignHostAndOrigin) {
    const std::string own = "127.0.0.1:" + std::to_string(port());
    struct Case {
        verb method;
        std::vector<std::pair<field, std::string>> headers;
        unsigned status;
    } cases[] = {
        {verb::get, {{field::host, "evil.example:" + std::to_string(port())}}, 403},
        {verb::get, {{field::host, "localhost.evil.example"}}, 403},
        {verb::get, {{field::host, "localhost:" + std::to_string(port())}}, 200},
        {verb::get, {{field::host, "LOCALHOST"}}, 200},
        {verb::get, {{field::host, "[::1]:" + std::to_string(port())}}, 200},
        {verb::get, {{field::host, "192.168.1.20:8765"}}, 200},  // an IP literal cannot be rebound
        // A GET from another origin is harmless (the browser keeps the reply).
        {verb::get, {{field::origin, "http://evil.example"}}, 200},
        {verb::post, {{field::origin, "http://evil.example"}}, 403},
        {verb::post, {{field::origin, "null"}}, 403},
        {verb::post, {{field::origin, "http://" + own}}, 200},
        {verb::post, {{field::origin, "HTTP://" + own}}, 200},
        {verb::post, {{field::origin, "https://" + own}}, 403},
        {verb::post, {}, 200},  // no Origin: not a browser
    };
    for (auto& k : cases) {
        Client c(port());  // a refusal ends its connection
        Reply r = k.method == verb::get ? c.get("/static/js/app.js", k.headers)
                                        : c.post_json("/api/submit-feedback", "{}", k.headers);
        // The message shows the header under test. The last case has no headers, so the list must
        // be checked before its first element is read.
        EXPECT_EQ(r.status, k.status) << (k.headers.empty() ? "" : k.headers[0].second);
        if (k.status == 403) {
            EXPECT_EQ(r.body, "");  // a foreign Host or Origin learns nothing
            EXPECT_TRUE(r.closed);
        }
    }
}

TEST_F(HttpServerTest, RefusesOnTheHeadersBeforeTheBody) {
    // A refused POST announces a body it never sends: the reply comes from
    // the headers alone, and the connection ends.
    struct Case {
        // One more header line, with its line end, put after the regular ones. The cookie case
        // carries the right token and is still refused, because a cookie is not a place the token
        // is taken from.
        std::string extra;
        unsigned status;
    } cases[] = {
        {"Origin: http://evil.example\r\n", 403},
        {"X-Tovik-Token: nope\r\n", 403},
        {"Cookie: " + legacy_cookie_name(port()) + "=" + process_token() + "\r\n", 403},
        {"Host: evil.example\r\n", 400},  // a second Host
    };
    for (const auto& k : cases) {
        Client c(port());
        // rfind(text, 0) == 0 tests whether the string starts with the text. The valid token goes
        // along except in the two cases about the token itself: with it, the cookie case would not
        // show that a cookie alone is too little.
        const bool own_token = k.extra.rfind("Cookie", 0) != 0 && k.extra.rfind("X-Tovik", 0) != 0;
        // 50000000 is below the limit of 67108864, so the size cannot be the reason for the
        // refusal. A server that waited for the body would hold the reply back until its request
        // timeout of 300 seconds.
        std::string head = "POST /api/submit-feedback HTTP/1.1\r\nHost: " + c.host_header() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 50000000\r\n" +
                           (own_token ? Client::token_line() : "") +
                           k.extra + "\r\n";
        boost::asio::write(c.socket(), boost::asio::buffer(head));
        Reply r = c.read();
        EXPECT_EQ(r.status, k.status) << k.extra;
        // Of the 403 cases, those about the token bring the page; the foreign Origin gets a bare
        // 403 and the second Host a bare 400.
        if (k.status == 403 && k.extra.rfind("Origin", 0) != 0) expect_refusal_page(r);
        else EXPECT_EQ(r.body, "");
        EXPECT_TRUE(r.closed);
    }
}

TEST_F(HttpServerTest, BodyLimitIs64MiB) {
    {
        Client c(port());
        // 1048576 spaces and two more bytes make 1048578, just past kDirectBody, so with its
        // Content-Length this body is read around the parser, straight into its string. JSON
        // allows leading white space, so the route still finds a valid {}.
        Reply r = c.post_json("/api/submit-feedback", std::string(1024 * 1024, ' ') + "{}");
        EXPECT_EQ(r.status, 200u);
    }
    {
        // Announced too large: refused from the header, before any body.
        Client c(port());
        std::string head = "POST /api/submit-feedback HTTP/1.1\r\nHost: " + c.host_header() + "\r\n" + Client::token_line() +
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(kMaxRequestBody + 1) + "\r\n\r\n";
        boost::asio::write(c.socket(), boost::asio::buffer(head));
        // Part of the announced body follows although the server refuses on the header.
        // linger_close() keeps reading for a moment after the reply; without that the connection
        // could be reset, and this write or the read below would fail before the 413 is seen.
        boost::asio::write(c.socket(), boost::asio::buffer(std::string(100000, ' ')));
        Reply r = c.read();
        EXPECT_EQ(r.status, 413u);
        EXPECT_TRUE(r.closed);
    }
    {
        // Chunked past the limit.
        Client c(port());
        std::string head = "POST /api/submit-feedback HTTP/1.1\r\nHost: " + c.host_header() + "\r\n" + Client::token_line() +
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        boost::asio::write(c.socket(), boost::asio::buffer(head));
        const std::string chunk(1024 * 1024, ' ');
        char size_line[32];
        // A chunk starts with its size in hex: 1048576 is written as 100000.
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
        // 64 chunks of 1 MiB reach the limit exactly and the 65th passes it. The server may answer
        // and stop reading before the last one is written, so a failed write ends the loop, not
        // the test, and the reply is read afterwards.
        boost::system::error_code ec;
        for (int i = 0; i < 65 && !ec; ++i) {
            boost::asio::write(c.socket(), boost::asio::buffer(std::string(size_line) + chunk + "\r\n"), ec);
        }
        Reply r = c.read();
        EXPECT_EQ(r.status, 413u);
    }
}

TEST_F(HttpServerTest, EveryParserLimitEndsItsConnectionAloneWithItsStatus) {
    // A request past one of the parser's limits, or framed two ways, gets
    // its status and ends its own connection; one held open meanwhile and
    // the next one are served.
    const std::string big(70 * 1024, 'a');
    std::string many_fields;
    // No single line is long here; together they come to at least 70 KiB, past the header limit of
    // 64 KiB. This tells a limit on the sum from a limit on one field.
    for (int i = 0; many_fields.size() < 70 * 1024; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
    // The lines X-F0 to X-F999 come to 10890 bytes, well within 64 KiB, so the number of fields
    // alone must not lead to a refusal.
    std::string fitting_fields;
    for (int i = 0; i < 1000; ++i) fitting_fields += "X-F" + std::to_string(i) + ": v\r\n";
    // Ends the header as well, so the cases that use it put their chunks and trailer into the
    // body.
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::string headers;  // after the request line, Host and the token
        std::string body;
        unsigned status;
    } cases[] = {
        {"a header field of 70 KiB", "X-Big: " + big + "\r\n\r\n", "", 431},
        {"header fields past 64 KiB together", many_fields + "\r\n", "", 431},
        {"a thousand small header fields", fitting_fields + "Content-Length: 2\r\n\r\n", "{}", 200},
        {"a trailer field of 64 KiB", chunked, "2\r\n{}\r\n0\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n", 431},
        {"a trailer field of 70 KiB", chunked, "2\r\n{}\r\n0\r\nX-Big: " + big + "\r\n\r\n", 431},
        {"trailer fields past 64 KiB together", chunked, "2\r\n{}\r\n0\r\n" + many_fields + "\r\n", 431},
        {"a small trailer", chunked, "2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n", 200},
        {"a chunk extension of 70 KiB", chunked, "2;x=" + big + "\r\n{}\r\n0\r\n\r\n", 400},
        {"a chunk size past 64 bits", chunked, "1ffffffffffffffff\r\n{}\r\n0\r\n\r\n", 400},
        {"a chunk size not hex", chunked, "zz\r\n{}\r\n0\r\n\r\n", 400},
        {"one chunk past the body limit", chunked, "4000001\r\n{}", 413},
        {"a Content-Length past the body limit", "Content-Length: " + std::to_string(kMaxRequestBody + 1) + "\r\n\r\n", "{}", 413},
        {"a Content-Length that is not a number", "Content-Length: 2x\r\n\r\n", "{}", 400},
        {"an unknown coding with a Content-Length", "Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n", "{}", 400},
        {"chunked and a Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n", "2\r\n{}\r\n0\r\n\r\n", 400},
        {"chunked, then another coding", "Transfer-Encoding: chunked, gzip\r\n\r\n", "2\r\n{}\r\n0\r\n\r\n", 400},
    };
    // Connected before the first case and left without a request until all have run, so it shows
    // whether a failure elsewhere reached a connection that was waiting.
    Client held(port());
    for (const auto& k : cases) {
        Client c(port());
        // Put together as raw text, so that lengths, codings and chunks reach the server as the
        // case spells them, contradictions included.
        const std::string request = "POST /api/log-level HTTP/1.1\r\nHost: " + c.host_header() + "\r\n" +
                                    Client::token_line() + "Content-Type: application/json\r\n" + k.headers + k.body;
        boost::system::error_code ec;
        // The server may refuse and stop reading while a long request is still being written. A
        // failed write is therefore ignored, and the reply read next decides the case.
        boost::asio::write(c.socket(), boost::asio::buffer(request), ec);
        Reply r = c.read();
        EXPECT_EQ(r.status, k.status) << k.what;
        if (k.status != 200) EXPECT_TRUE(r.closed) << k.what;
    }
    EXPECT_EQ(held.get("/api/version").status, 200u);
    // A connection made after all the failures shows that the accept loop is still running.
    Client after(port());
    EXPECT_EQ(after.get("/api/version").status, 200u);
}

TEST_F(HttpServerTest, KeepAliveAndClose) {
    Client c(port());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c.get("/static/js/app.js").status, 200u);
    Reply last = c.get("/static/js/app.js", {{field::connection, "close"}});
    EXPECT_EQ(last.status, 200u);
    // With Connection: close, serve_requests() returns a graceful ending once the reply is
    // written, and end_connection() then shuts down the sending side without a further reply.
    EXPECT_TRUE(last.closed);
}

// Holds the fixture by pointer, not as a base class, so that the server can be destroyed in the
// middle of the test while its clients live on.
TEST(HttpServerConnections, SpreadOverThreadsAndDroppedWhenTheRuntimeEnds) {
    auto fx = std::make_unique<ServerFixture>(kTable);
    const auto port = fx->server->port();
    // Several connections at once, each answered while the others stay open.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        EXPECT_EQ(clients.back()->get("/static/js/app.js").status, 200u);
    }
    // All six connections are open by now. One that kept its thread busy while waiting for a
    // request would hold up the others that share it.
    for (auto& c : clients) EXPECT_EQ(c->get("/static/css/styles.css").status, 200u);
    // The runtime's end takes its open connections with it: each client
    // sees its connection closed, and nothing of the server outlives it.
    std::weak_ptr<WebServer> server = fx->server;
    // Destroys the server with the clients still connected. A connection's task holds the WebApp,
    // which holds the WebServer, so a task that outlived the runtime would keep the weak pointer
    // from expiring.
    fx.reset();
    EXPECT_TRUE(server.expired());
    for (auto& c : clients) {
        char byte;
        boost::system::error_code ec;
        // This read blocks for as long as the connection is open, so a connection left behind
        // would show as a hanging test, not as a failed check. Whether the end arrives as eof or
        // as a reset depends on how the socket was closed, so both are accepted.
        c->socket().read_some(boost::asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
    }
}

TEST_F(HttpServerTest, UpgradeHookIsKeyedByPath) {
    // The WebSocket endpoint hooks in with Router::upgrade; here a stand-in
    // that answers 101 and writes one byte proves the hand-over.
    auto app = std::make_shared<WebApp>();
    // The handler takes the request by value, so the coroutine owns the stream, and the socket
    // closes when the coroutine ends. The lambda captures nothing: a coroutine's frame keeps its
    // parameters but not the captures of the lambda it came from.
    app->router.upgrade("/ws", [](UpgradeRequest u) -> boost::asio::awaitable<void> {
        http::response<http::empty_body> res{http::status::switching_protocols, 11};
        res.set(field::upgrade, "websocket");
        res.set(field::connection, "Upgrade");
        co_await http::async_write(u.stream, res, boost::asio::use_awaitable);
        co_await boost::asio::async_write(u.stream, boost::asio::buffer("!", 1), boost::asio::use_awaitable);
    });
    // run_web_server_task() takes its executor from the state, and the connection passes the state
    // on in the UpgradeRequest. The fixture's server is borrowed for this; its own routes are not
    // used.
    app->state = fx.server;
    boost::asio::ip::tcp::acceptor acc(fx.rt->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto p = acc.local_endpoint().port();
    // The policy depends on the port, which is known only once the acceptor is bound.
    app->access = access_policy_for("127.0.0.1", p);
    // app has to be complete by this line: from here on the accept loop and the connections read
    // it while the test goes on.
    boost::asio::co_spawn(fx.rt->executor(), run_web_server_task(std::move(acc), app), boost::asio::detached);

    // Makes the headers of a WebSocket handshake. An empty origin leaves the Origin field out, as
    // a client other than a browser may do.
    auto upgrade_headers = [](std::string origin) {
        std::vector<std::pair<field, std::string>> h = {{field::connection, "Upgrade"},
                                                       {field::upgrade, "websocket"},
                                                       {field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="},
                                                       {field::sec_websocket_version, "13"}};
        if (!origin.empty()) h.emplace_back(field::origin, origin);
        return h;
    };
    {
        Client c(p);
        Reply r = c.get("/ws", upgrade_headers("http://" + c.host_header()));
        EXPECT_EQ(r.status, 101u);
    }
    {
        Client c(p);
        // A plain GET with this Origin is served, but an upgrade is not. Browsers let a page open
        // a WebSocket to another origin and read from it, so the server has to check, and
        // check_access() is told that this is an upgrade.
        Reply r = c.get("/ws", upgrade_headers("http://evil.example"));
        EXPECT_EQ(r.status, 403u);
    }
    {
        Client c(p);
        Reply r = c.get("/other", upgrade_headers(""));  // no hook there: routed as usual
        // find_upgrade() has no handler for this path, so the request goes on to dispatch() as a
        // plain GET, and this router has no route for it.
        EXPECT_EQ(r.status, 404u);
    }
}

// Shows where the token is needed and where it is taken from. The API and the page want it, static
// files and the icon do not. It counts in the query even when it is not the first parameter, and a
// cookie with the same value does not.
TEST_F(HttpServerTest, TheTokenRidesOnEveryRequestNeverOnACookie) {
    const std::string tok = process_token();
    // Carries the right value, so a refusal shows that cookies are not accepted at all, not that
    // the value was wrong.
    const std::string stale = legacy_cookie_name(port()) + "=" + tok;
    struct Case {
        std::string target;
        std::vector<std::pair<field, std::string>> headers;
        unsigned status;
    } cases[] = {
        {"/api/version", {}, 403},
        {"/api/version?token=wrong", {}, 403},
        {"/api/version", {{field::cookie, stale}}, 403},
        {"/api/version?lang=en&token=" + tok, {}, 200},
        {"/?token=" + tok, {}, 200},  // the page stays on its address: no redirect
        {"/static/js/app.js", {}, 200},
        {"/favicon.ico", {}, 200},
    };
    for (auto& k : cases) {
        Client c(port());
        // Keeps the client from adding the token itself, so that only what the case carries
        // decides.
        Reply r = c.without_token().get(k.target, k.headers);
        EXPECT_EQ(r.status, k.status) << k.target;
        // Holds for the refused stale cookie too: the header that removes it is added after the
        // router's reply, which a refused request never reaches.
        EXPECT_FALSE(r.has(field::set_cookie)) << k.target;
        if (k.status == 403) expect_refusal_page(r);
    }
    // A browser that still has the cookie of an older version is told to drop it.
    Client c(port());
    // The stale cookie stands second, behind a=1, so it has to be looked for among the pairs of
    // the field and not just at its start.
    Reply r = c.without_token().get("/?token=" + tok, {{field::cookie, "a=1; " + stale}});
    EXPECT_EQ(r.status, 200u);
    // Max-Age=0 makes a browser drop the cookie at once. It finds the cookie to drop by name,
    // domain and path, so a wrong Path here would leave the old one in place.
    EXPECT_EQ(r.header(field::set_cookie), legacy_cookie_name(port()) + "=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
    // The refusal page in the language the request names.
    Client en(port());
    Reply page = en.without_token().get("/?lang=en", {});
    EXPECT_NE(page.body.find("This address lacks its key"), std::string::npos);
    // With a language named the page comes in that one alone, while expect_refusal_page() looks
    // for the Chinese text in replies to requests that name none.
    EXPECT_EQ(page.body.find("密钥"), std::string::npos);
    Client tw(port());
    // French has the higher weight, 0.9 against 0.8, but the page comes in traditional Chinese: a
    // language it is not written in is passed over for the next one.
    page = tw.without_token().get("/", {{field::accept_language, "fr;q=0.9, zh-TW;q=0.8"}});
    EXPECT_NE(page.body.find("此位址缺少存取金鑰"), std::string::npos);

    // The address handed to a LAN peer carries the token.
    EXPECT_EQ(lan_page_url(*fx.server, "192.168.1.20"),
              "http://192.168.1.20:" + std::to_string(port()) + "/?token=" + tok);
    EXPECT_EQ(lan_page_url(*fx.server, "fe80::1").substr(0, 16), "http://[fe80::1]");
}

}  // namespace
}  // namespace tovik::web
