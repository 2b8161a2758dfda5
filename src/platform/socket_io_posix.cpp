// Sockets through the BSD calls; a send never raises SIGPIPE.
#include "platform/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovik::platform {
namespace {

// Turns the return value of a send or receive into a step; errno must still be the one that call
// left. Zero means the peer's end only on a receive, so a receive into an empty buffer would read
// as Closed too.
SocketStep step_of(ssize_t n, bool receiving) {
    SocketStep step;
    if (n > 0 || (n == 0 && !receiving)) {
        step.status = SocketStep::Status::Moved;
        step.bytes = static_cast<std::size_t>(n);
    } else if (n == 0) {
        step.status = SocketStep::Status::Closed;
    } else if (errno == EINTR) {
        step.status = SocketStep::Status::Interrupted;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A time-out set on a blocking socket also ends as EAGAIN, so here it can't be told from
        // an empty non-blocking one.
        step.status = SocketStep::Status::WouldBlock;
    } else {
        step.error = std::string(std::strerror(errno));
    }
    return step;
}

}  // namespace

SocketStep send_some(SocketHandle s, const char* data, std::size_t n) {
    return step_of(::send(s, data, n, MSG_NOSIGNAL), false);
}

SocketStep receive_some(SocketHandle s, char* out, std::size_t n) { return step_of(::recv(s, out, n, 0), true); }

Readiness wait_readable(SocketHandle s, std::chrono::milliseconds limit) {
    pollfd pfd{s, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(limit.count()));
    // The returned events are not looked at: a hang-up or socket error counts as Ready too, and
    // the next receive tells which it is.
    if (r > 0) return Readiness::Ready;
    if (r == 0) return Readiness::Timeout;
    return errno == EINTR ? Readiness::Interrupted : Readiness::Failed;
}

Result<SocketHandle> listen_on_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return make_error(std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; local_port reads it back after the bind.
    addr.sin_port = 0;
    // The longest queue the system allows: a burst of connections waits
    // there, instead of the system turning the next ones away for a while.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Kept before the close, which may overwrite errno.
        const int e = errno;
        ::close(fd);
        return make_error(std::string(std::strerror(e)));
    }
    return fd;
}

Result<std::uint16_t> local_port(SocketHandle s) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return make_error(std::string(std::strerror(errno)));
    return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

bool set_nonblocking(SocketHandle s) {
    // The flags are read first so that setting O_NONBLOCK keeps the others.
    const int flags = ::fcntl(s, F_GETFL);
    return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

Result<std::optional<SocketHandle>> accept_connection(SocketHandle listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<SocketHandle>(fd);
    // None of these is the listener's failure: nothing waits, a signal came, or the client gave up
    // while queued. The result is then a success holding no socket, and the caller may try again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        return std::optional<SocketHandle>();
    return make_error(std::string(std::strerror(errno)));
}

void set_no_delay(SocketHandle s) {
    int one = 1;
    (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_send_timeout(SocketHandle s, std::chrono::seconds limit) {
    // Zero seconds means no time-out to the system, not an immediate one.
    struct timeval tv {static_cast<time_t>(limit.count()), 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_receive_timeout(SocketHandle s, std::chrono::seconds limit) {
    struct timeval tv {static_cast<time_t>(limit.count()), 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::optional<SocketHandle> duplicate_socket(SocketHandle s) {
    // Takes the lowest free descriptor, close-on-exec from the start. Both descriptors name one
    // socket: a shutdown or O_NONBLOCK through either shows in both, but each needs its own close.
    const int copy = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    return copy;
}

void keep_from_children(SocketHandle s) {
    const int flags = ::fcntl(s, F_GETFD);
    if (flags >= 0) ::fcntl(s, F_SETFD, flags | FD_CLOEXEC);
}

void shutdown_socket(SocketHandle s) { ::shutdown(s, SHUT_RDWR); }

void close_socket(SocketHandle s) { ::close(s); }

}  // namespace tovik::platform
