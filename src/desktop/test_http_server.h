// Test helper: a tiny HTTP server on 127.0.0.1 with a system-chosen port,
// answering each request from a callback on a thread of its own.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/guarded.h"

namespace tovik::desktop::testing {

struct FakeReply {
    unsigned status = 200;
    std::string body;
    // Hold the reply back this long (a slow server).
    std::chrono::milliseconds delay{0};
    // Close the connection without answering.
    bool hang_up = false;
    // Sent as the ETag header when not empty.
    std::string etag;
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeReply(const std::string& request_line)>;

    explicit FakeHttpServer(Handler handler)
        : handler_(std::move(handler)), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeHttpServer() {
        stopping_ = true;
        boost::system::error_code ec;
        acceptor_.close(ec);
        // Wake a blocking accept.
        boost::asio::ip::tcp::socket poke(ioc_);
        poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    unsigned short port() const { return port_; }

    std::vector<std::string> requests() const {
        return *requests_.lock();
    }

private:
    void serve() {
        using boost::asio::ip::tcp;
        while (!stopping_) {
            boost::system::error_code ec;
            tcp::socket socket(ioc_);
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            boost::asio::streambuf buf;
            boost::asio::read_until(socket, buf, "\r\n\r\n", ec);
            if (ec) continue;
            std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
            std::string line = head.substr(0, head.find("\r\n"));
            requests_.lock()->push_back(head);
            FakeReply reply = handler_(line);
            if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
            if (reply.hang_up) continue;
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                              (reply.etag.empty() ? std::string() : "ETag: " + reply.etag + "\r\n") +
                              "Content-Length: " + std::to_string(reply.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + reply.body;
            boost::asio::write(socket, boost::asio::buffer(out), ec);
        }
    }

    Handler handler_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable Guarded<std::vector<std::string>> requests_;
    std::thread thread_;
};

}  // namespace tovik::desktop::testing
