// The POSIX side of the terminal client's link: the loopback listener and
// the blocking reads of the exchange's connection.
#include "copilot_cli/client/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "copilot_cli/tcp.h"

namespace tovik::copilot_cli {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Reads exactly `n` bytes before `deadline`.
bool read_exact_by(int fd, char* out, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
        // Rounded up, so a remainder of 0.4 ms still waits 1 ms instead of giving up early. The
        // time left is computed afresh each round, so interruptions and partial reads do not
        // extend the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        // The cap keeps the value inside poll's int. With 90 seconds left it waits 60, gets 0, and
        // goes round again for the rest.
        int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) continue;
            return false;
        }
        ssize_t got = ::recv(fd, out, n, 0);
        // Readiness is only a hint: a receive may still find nothing, and then the loop polls
        // again.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero means the peer closed before all the bytes came, which counts as a failure here.
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

Result<Listener> open_loopback_listener() {
    // Close-on-exec is set at creation, so no child process can inherit the listener in between.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return make_error("❌ 无法创建 TCP 监听: " + errno_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname below tells which.
    addr.sin_port = 0;
    // The longest queue the system allows: a burst of connections waits
    // there, instead of the system turning the next ones away for a while.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return make_error("❌ 无法创建 TCP 监听: " + errno_text(e));
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int e = errno;
        ::close(fd);
        return make_error("❌ 获取监听端口失败: " + errno_text(e));
    }
    // The address holds the port in network byte order.
    return Listener{fd, ntohs(addr.sin_port)};
}

std::optional<std::string> read_summary_frame(SocketHandle fd, std::chrono::steady_clock::time_point deadline) {
    unsigned char len[4];
    if (!read_exact_by(fd, reinterpret_cast<char*>(len), 4, deadline)) return std::nullopt;
    // The length is big-endian: bytes 0, 0, 1, 2 give 258. Each byte is widened to unsigned first,
    // since shifting a promoted int by 24 could reach its sign bit.
    uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | uint32_t{len[3]};
    // The body is allocated only after this range check.
    if (n == 0 || n > kMaxSummaryBody) return std::nullopt;
    std::string body(n, '\0');
    if (!read_exact_by(fd, body.data(), n, deadline)) return std::nullopt;
    return summary_text_of(body);
}

void watch_peer_connection(SocketHandle fd, PeerFlag flag) {
    char b;
    ssize_t n;
    do {
        // A signal is no sign that the peer left, so an interrupted receive starts again.
        n = ::recv(fd, &b, 1, 0);
    } while (n < 0 && errno == EINTR);
    // Zero is an orderly end and a negative result a failed receive; both count as disconnected.
    if (n <= 0) flag->exchange(false);
    ::close(fd);
}

void end_connection(SocketHandle fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

bool set_nonblocking(SocketHandle fd) {
    int flags = ::fcntl(fd, F_GETFL);
    // The existing flags are read first and kept, with the non-blocking one added.
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool wait_for_connection(SocketHandle listen_fd, std::chrono::milliseconds limit) {
    pollfd pfd{listen_fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(limit.count()));
    // A poll failure other than a signal also answers true, so that the following accept reports
    // the real error. A timeout or a signal answers false.
    return r > 0 || (r < 0 && errno != EINTR);
}

Result<std::optional<SocketHandle>> accept_connection(SocketHandle listen_fd) {
    // On Linux the accepted socket does not take over the listener's non-blocking mode, so the
    // exchange can read and write blocking.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<SocketHandle>(fd);
    // None of these means a broken listener: nothing is waiting, a signal came, or the peer gave
    // up before it was accepted. The caller gets an empty value and can try again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        return std::optional<SocketHandle>();
    return make_error(errno_text(errno));
}

void set_send_timeout(SocketHandle fd, std::chrono::seconds limit) {
    // A limit of zero means no timeout at all to the system.
    struct timeval tv {static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_receive_timeout(SocketHandle fd, std::chrono::seconds limit) {
    struct timeval tv {static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::optional<SocketHandle> duplicate_connection(SocketHandle fd) {
    // The copy refers to the same connection and shares its status flags, but has to be closed
    // separately.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    return copy;
}

void close_socket(SocketHandle fd) { ::close(fd); }

}  // namespace tovik::copilot_cli
