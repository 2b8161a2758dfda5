#include "update/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/scoped_temp_dir.h"
#include "update/test_fetch.h"

namespace tovik::update {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A server on 127.0.0.1 for one connection: it reads the request head,
// writes `reply` (piece by piece, `gap` apart) and then either closes or,
// with `hold`, keeps the connection open until the client closes it.
class OneReplyServer {
public:
    // The whole reply goes out in one write; an empty reply sends nothing, which leaves the client
    // waiting for a head.
    OneReplyServer(std::string reply, bool hold) : OneReplyServer(std::vector<std::string>{std::move(reply)}, hold, {}) {}
    // Port 0 lets the system pick a free port, which base() reads back. The acceptor already
    // listens when the thread starts, so a client can connect at once.
    OneReplyServer(std::vector<std::string> pieces, bool hold, std::chrono::milliseconds gap)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this, pieces = std::move(pieces), hold, gap] {
            boost::system::error_code ec;
            tcp::socket s(io_);
            acceptor_.accept(s, ec);
            if (ec) return;
            std::string head;
            asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
            // A GET has no body, so what was read up to the blank line is the complete request.
            request_ = head;
            for (std::size_t i = 0; i < pieces.size() && !ec; ++i) {
                if (i > 0) std::this_thread::sleep_for(gap);  // a slow sender
                if (!pieces[i].empty()) asio::write(s, asio::buffer(pieces[i]), ec);
            }
            // The read fails once the client closes, and that ends the thread. Without hold the
            // socket closes on leaving the lambda, which the client sees as the end of the stream.
            if (hold) {
                char sink[256];
                while (!ec) s.read_some(asio::buffer(sink), ec);
            }
        });
    }
    ~OneReplyServer() {
        if (thread_.joinable()) thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // The request head, once the server is done.
    std::string request() {
        // After the join the thread can no longer write request_, so no lock is needed. With hold
        // this waits until the client has closed its side.
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::string request_;
    // Uses the three members above, so the destructor joins it before they are destroyed.
    std::thread thread_;
};

using Outcome = testing::Fetched;

Outcome run(HttpClientOptions options, std::string url) { return testing::fetch(std::move(options), std::move(url)); }

// No read limit leaves only the total one. Plain http is allowed because these servers speak no
// TLS.
HttpClientOptions limits(std::optional<std::chrono::milliseconds> read, std::chrono::milliseconds total) {
    HttpClientOptions o;
    o.total_timeout = total;
    o.read_timeout = read;
    o.plain_http_to_loopback = true;
    return o;
}

TEST(UpdateHttpClient, RepliesCutShortOrLateGetTheirTexts) {
    // Promises 100 bytes and carries 10, so the client still expects 90: a held connection runs
    // into a time limit, a closed one counts as cut. Either way the 10 bytes must reach the caller
    // before the error.
    const std::string head100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
    struct Case {
        const char* what;
        std::string reply;
        bool hold;
        HttpClientOptions options;
        Outcome want;
    } cases[] = {
        {"no head within the read limit", "", true, limits(300ms, 20s), {"读取超时（0.3 秒）", "", ""}},
        {"no head within the total limit", "", true, limits(std::nullopt, 400ms), {"请求超时（超过 0.4 秒）", "", ""}},
        {"the body stalls", head100, true, limits(300ms, 20s), {"", "0123456789", "读取超时（0.3 秒）"}},
        {"the body stalls past the total", head100, true, limits(20s, 400ms), {"", "0123456789", "请求超时（超过 0.4 秒）"}},
        {"the body is cut", head100, false, limits(20s, 20s), {"", "0123456789", "连接在回复结束前断开"}},
        {"closed before a reply", "", false, limits(20s, 20s), {"连接在回复前断开", "", ""}},
        {"a body up to the close", "HTTP/1.1 200 OK\r\n\r\nall of it", false, limits(20s, 20s), {"", "all of it", ""}},
        {"a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true,
         limits(20s, 20s), {"", "hello", ""}},
    };
    for (const auto& c : cases) {
        OneReplyServer server(c.reply, c.hold);
        const Outcome got = run(c.options, server.base() + "/pkg");
        EXPECT_EQ(got.get_error, c.want.get_error) << c.what;
        EXPECT_EQ(got.body, c.want.body) << c.what;
        EXPECT_EQ(got.body_error, c.want.body_error) << c.what;
    }

    OneReplyServer garbage("garbage\r\n\r\n", false);
    // What follows the prefix is the HTTP library's wording, so only the start is compared; rfind
    // from position 0 can match nowhere else.
    EXPECT_EQ(run(limits(20s, 20s), garbage.base() + "/").get_error.rfind("读取回复失败: ", 0), 0u);
}

TEST(UpdateHttpClient, TheReadLimitIsTheWaitForTheNextBytes) {
    // Eight bytes 250 ms apart: 2 s in all, never more than 250 ms without
    // new bytes, so a 1.5 s read limit does not end it.
    std::vector<std::string> pieces{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n"};
    for (char c : std::string("abcdefgh")) pieces.emplace_back(1, c);
    OneReplyServer server(pieces, false, 250ms);
    const Outcome got = run(limits(1500ms, 20s), server.base() + "/slow");
    EXPECT_EQ(got.get_error, "");
    EXPECT_EQ(got.body, "abcdefgh");
    EXPECT_EQ(got.body_error, "");
}

TEST(UpdateHttpClient, SendsOnlyItsOwnFewHeaders) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // With an empty agent the header line must be absent, not sent with an empty value.
    for (const std::string agent : {"MCP-AI-Tovik/2.0.30 (linux/x64)", ""}) {
        OneReplyServer server(ok, false);
        auto options = limits(20s, 20s);
        options.user_agent = agent;
        EXPECT_EQ(run(options, server.base() + "/a/b?x=1#frag").body, "ok");
        const std::string port = server.base().substr(server.base().rfind(':') + 1);
        // The comparison covers the order of the headers and shows that the query is sent while
        // the fragment stays behind.
        std::string want = "GET /a/b?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n";
        if (!agent.empty()) want += "User-Agent: " + agent + "\r\n";
        want += "Accept: */*\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(server.request(), want);
    }
}

TEST(UpdateHttpClient, PlainHttpOnlyToThisMachineAndOnlyWhenAllowed) {
    auto allowed = limits(20s, 20s);
    auto https_only = limits(20s, 20s);
    https_only.plain_http_to_loopback = false;
    // The first three hosts are not loopback although plain http is allowed; the last two are, and
    // are refused because the option is off.
    struct Case {
        HttpClientOptions options;
        std::string url;
    } cases[] = {
        {allowed, "http://192.0.2.1/pkg"},
        {allowed, "http://0.0.0.0:9/pkg"},
        {allowed, "http://[::]:9/pkg"},
        {https_only, "http://127.0.0.1:9/pkg"},
        {https_only, "http://localhost:9/pkg"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.options, c.url).get_error, unsafe_address_text(c.url)) << c.url;
    // The scheme already fails to parse, so this gets the text for an invalid address, not the one
    // for a refused address.
    EXPECT_EQ(run(allowed, "ftp://127.0.0.1/pkg").get_error, "无效的地址: ftp://127.0.0.1/pkg");
}


// A server on 127.0.0.1 for one connection that writes `bytes` at once,
// whatever it is sent, and then reads until the client closes.
class SaysFirstServer {
public:
    explicit SaysFirstServer(std::string bytes) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this, bytes = std::move(bytes)] {
            boost::system::error_code ec;
            tcp::socket s(io_);
            acceptor_.accept(s, ec);
            if (!ec) asio::write(s, asio::buffer(bytes), ec);
            // Reading on keeps the connection open and takes in the client's hello; closing with
            // unread bytes could reset the connection before the client has seen the answer.
            char sink[256];
            while (!ec) s.read_some(asio::buffer(sink), ec);
        });
    }
    ~SaysFirstServer() { thread_.join(); }
    std::string https_base() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

TEST(UpdateHttpClient, TlsFailuresSayWhatWentWrong) {
    // A peer that answers a TLS hello in plain HTTP.
    SaysFirstServer plain("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    // The wording after the colon is OpenSSL's own, so this expectation fits the OpenSSL client.
    EXPECT_EQ(run(limits(20s, 20s), plain.https_base() + "/pkg").get_error,
              "TLS 握手失败: wrong version number (SSL routines)");

    // A CA file that cannot be used fails the client's creation.
    ScopedTempDir temp("ca");
    const auto& dir = temp.path();
    std::ofstream(dir / "garbage.pem") << "not a certificate\n";
    struct Case {
        std::string file;
        std::string want;
    } cases[] = {
        {(dir / "missing.pem").string(),
         "无法读取 MCP_UPDATE_CA_FILE（" + (dir / "missing.pem").string() + "）: No such file or directory"},
        {(dir / "garbage.pem").string(),
         "无法读取 MCP_UPDATE_CA_FILE（" + (dir / "garbage.pem").string() + "）: no certificate or crl found (x509 certificate routines)"},
    };
    for (const auto& c : cases) {
        ::setenv("MCP_UPDATE_CA_FILE", c.file.c_str(), 1);
        // The variable is read inside create, so it is set just around this call and the other
        // tests run without it.
        auto client = HttpClient::create(limits(20s, 20s));
        ::unsetenv("MCP_UPDATE_CA_FILE");
        ASSERT_FALSE(client) << c.file;
        EXPECT_EQ(client.error(), c.want) << c.file;
    }
}

}  // namespace
}  // namespace tovik::update
