// The WinHTTP client against a server on this machine: WinHTTP is loaded
// when the first request is made (from the system folder), and every call
// of the request's path goes through what was loaded.
#include "update/http_client.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "update/test_fetch.h"

namespace tovik::update {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Answers one connection on 127.0.0.1 with `reply`, then closes it.
class OneReply {
public:
    explicit OneReply(std::string reply) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this, reply = std::move(reply)] {
            boost::system::error_code ec;
            tcp::socket s(io_);
            acceptor_.accept(s, ec);
            if (ec) return;
            std::string head;
            asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
            served_ = true;
            if (!ec) asio::write(s, asio::buffer(reply), ec);
            s.shutdown(tcp::socket::shutdown_both, ec);
        });
    }
    ~OneReply() {
        // Should the client never have connected, a connection closed at
        // once ends the accept and then the read.
        if (!served_) {
            boost::system::error_code ec;
            tcp::socket poke(io_);
            poke.connect(acceptor_.local_endpoint(), ec);
            poke.close(ec);
        }
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> served_{false};
    std::thread thread_;
};

std::filesystem::path module_path(HMODULE m) {
    wchar_t buf[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(m, buf, MAX_PATH);
    return std::filesystem::path(std::wstring(buf, n));
}

TEST(WindowsHttpClient, FetchesThroughTheWinHttpLoadedFromTheSystemFolder) {
    struct Case {
        const char* what;
        std::string reply;
        unsigned status;
        std::string body;
    } cases[] = {
        {"a sized body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
        {"a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
         "abcde"},
        {"a refusal", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404, "gone"},
    };
    for (const auto& c : cases) {
        OneReply server(c.reply);
        HttpClientOptions options;
        options.plain_http_to_loopback = true;
        const testing::Fetched got = testing::fetch(options, server.base() + "/pkg");
        EXPECT_EQ(got.get_error, "") << c.what;
        EXPECT_EQ(got.body_error, "") << c.what;
        EXPECT_EQ(got.status, c.status) << c.what;
        EXPECT_EQ(got.body, c.body) << c.what;
    }
    HMODULE winhttp = ::GetModuleHandleW(L"winhttp.dll");
    ASSERT_NE(winhttp, nullptr);
    wchar_t system[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    EXPECT_TRUE(std::filesystem::equivalent(module_path(winhttp).parent_path(), std::wstring(system, n)))
        << module_path(winhttp).string();
}

}  // namespace
}  // namespace tovik::update
