#include "copilot_cli/tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "copilot_cli/types.h"
#include "platform/paths.h"
#include "platform/socket_owner.h"
#include "util/utf8.h"

namespace tovik::copilot_cli {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string errno_text(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) return "timed out";
    return std::strerror(err);
}

std::string unique_suffix() {
    static std::atomic<unsigned long> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<unsigned long long>(::getpid())};
    char buf[64];
    std::snprintf(buf, sizeof buf, ".tmp-%ld-%lu-%08llx", static_cast<long>(::getpid()),
                  counter.fetch_add(1, std::memory_order_relaxed), static_cast<unsigned long long>(rng() & 0xffffffffULL));
    return buf;
}

// Repeats until all is written; a write that takes nothing fails.
Result<void> send_all(int fd, const char* p, size_t left) {
    while (left > 0) {
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(errno_text(errno));
        }
        if (n == 0) return make_error("write zero");
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

Result<void> recv_exact(int fd, char* p, size_t left) {
    while (left > 0) {
        ssize_t n = ::recv(fd, p, left, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(errno_text(errno));
        }
        if (n == 0) return make_error("early eof");
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

std::array<unsigned char, 4> length_bytes(std::uint32_t n) {
    return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
            static_cast<unsigned char>(n)};
}

std::uint32_t length_of(const unsigned char* b) {
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | std::uint32_t(b[3]);
}

std::string asio_error_text(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return "early eof";
    return ec.message();
}

}  // namespace

std::string current_session_id() { return std::to_string(::getpid()); }

fs::path port_file_path(std::string_view session_id) {
    return platform::temp_dir() / ("tovik-cli-" + std::string(session_id) + ".port");
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    if (!utf8::is_valid(text)) return std::nullopt;
    text = utf8::trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

std::optional<std::uint16_t> read_port_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // A port with any padding fits easily; a longer file is not a port file.
    std::string text;
    char buf[4096];
    while (text.size() <= 65536) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (text.size() > 65536) return std::nullopt;
    return parse_port_text(text);
}

Result<void> write_port_file(const fs::path& path, std::uint16_t port) {
    const std::string tmp = path.string() + unique_suffix();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(errno_text(errno));
    const std::string text = std::to_string(port);
    const char* p = text.data();
    size_t left = text.size();
    int err = 0;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return make_error(errno_text(err));
    }
    return {};
}

void remove_port_file(const fs::path& path) { ::unlink(path.c_str()); }

Result<void> write_frame(int fd, std::string_view body) {
    if (body.size() > 0xFFFFFFFFull) return make_error("frame body too long: " + std::to_string(body.size()) + " bytes");
    // Two small writes in a row: without this the second waits for the
    // first one's acknowledgement.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto len = length_bytes(static_cast<std::uint32_t>(body.size()));
    if (auto r = send_all(fd, reinterpret_cast<const char*>(len.data()), len.size()); !r) return r;
    return send_all(fd, body.data(), body.size());
}

Result<std::string> read_frame(int fd, std::uint32_t max_body) {
    unsigned char len[4];
    if (auto r = recv_exact(fd, reinterpret_cast<char*>(len), 4); !r) return make_error(r.error());
    std::uint32_t n = length_of(len);
    if (n == 0) return make_error("empty frame");
    if (n > max_body) return make_error("frame too long: " + std::to_string(n) + " bytes");
    std::string body(n, '\0');
    if (auto r = recv_exact(fd, body.data(), n); !r) return make_error(r.error());
    return body;
}

bool peer_is_own_user(int fd) { return platform::loopback_peer_is_own_user(fd); }

asio::awaitable<Result<void>> write_summary_frame(asio::ip::tcp::socket& socket, std::string_view body) {
    if (body.size() > 0xFFFFFFFFull) co_return make_error("发送长度前缀失败: frame body too long");
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto len = length_bytes(static_cast<std::uint32_t>(body.size()));
    auto [e1, n1] = co_await asio::async_write(socket, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
    if (e1) co_return make_error("发送长度前缀失败: " + asio_error_text(e1));
    if (body.empty()) co_return Result<void>{};
    auto [e2, n2] = co_await asio::async_write(socket, asio::buffer(body.data(), body.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (e2) co_return make_error("发送摘要失败: " + asio_error_text(e2));
    co_return Result<void>{};
}

asio::awaitable<Result<std::optional<json>>> read_feedback_frame(asio::ip::tcp::socket& socket) {
    std::array<unsigned char, 4> len{};
    auto [e1, n1] = co_await asio::async_read(socket, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
    if (e1) co_return make_error("读取反馈长度失败: " + asio_error_text(e1));
    const std::uint32_t n = length_of(len.data());
    if (n == 0) co_return std::optional<json>{};
    if (n > kMaxAnswerBody) {
        co_return make_error("读取反馈数据失败: 反馈过大（" + std::to_string(n) + " 字节，上限 " +
                             std::to_string(kMaxAnswerBody) + " 字节）");
    }
    std::string body(n, '\0');
    auto [e2, n2] = co_await asio::async_read(socket, asio::buffer(body.data(), body.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (e2) co_return make_error("读取反馈数据失败: " + asio_error_text(e2));
    auto parsed = cli_feedback_result_from_json(body);
    if (!parsed) co_return make_error("解析反馈失败: " + parsed.error());
    co_return std::optional<json>{feedback_value(*parsed)};
}

}  // namespace tovik::copilot_cli
