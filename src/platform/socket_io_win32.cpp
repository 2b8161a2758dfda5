// Sockets through Winsock, started once for the process and never stopped.
#include "platform/socket_io.h"

#include <winsock2.h>
#include <windows.h>

#include <boost/system/error_code.hpp>

#include <algorithm>

namespace tovik::platform {
namespace {

// The largest piece one send or receive takes (the calls count in int).
constexpr std::size_t kLargestPiece = std::size_t{1} << 30;

std::string socket_error_text(int err) {
    return boost::system::error_code(err, boost::system::system_category()).message();
}

bool winsock_ready() {
    // Set up once, on the first call; a second thread arriving meanwhile waits for the result. A
    // failed start is kept as well and not tried again.
    static const bool ready = [] {
        WSADATA wsa;
        return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }();
    return ready;
}

SocketStep step_of(int n, bool receiving) {
    SocketStep step;
    if (n > 0 || (n == 0 && !receiving)) {
        step.status = SocketStep::Status::Moved;
        step.bytes = static_cast<std::size_t>(n);
        return step;
    }
    if (n == 0) {
        step.status = SocketStep::Status::Closed;
        return step;
    }
    // Read at once: a later Winsock call may replace the thread's last error.
    const int e = ::WSAGetLastError();
    if (e == WSAEWOULDBLOCK) {
        step.status = SocketStep::Status::WouldBlock;
    } else {
        // A socket time-out has its own code here, unlike on POSIX, where it shows as would-block.
        // It gets a fixed text, since the system's message varies with the language.
        step.error = e == WSAETIMEDOUT ? std::string("timed out") : socket_error_text(e);
    }
    return step;
}

SOCKET raw(SocketHandle s) { return static_cast<SOCKET>(s); }

}  // namespace

SocketStep send_some(SocketHandle s, const char* data, std::size_t n) {
    // The length is capped before the cast: 3 GiB (3221225472) would turn negative as an int, and
    // is sent as at most 1073741824 bytes. The step's byte count tells the caller how much went,
    // and the rest needs further calls.
    return step_of(::send(raw(s), data, static_cast<int>(std::min(n, kLargestPiece)), 0), false);
}

SocketStep receive_some(SocketHandle s, char* out, std::size_t n) {
    return step_of(::recv(raw(s), out, static_cast<int>(std::min(n, kLargestPiece)), 0), true);
}

Readiness wait_readable(SocketHandle s, std::chrono::milliseconds limit) {
    WSAPOLLFD pfd{raw(s), POLLRDNORM, 0};
    const int r = ::WSAPoll(&pfd, 1, static_cast<int>(limit.count()));
    // An error or hang-up also counts as Ready; the receive that follows reports it.
    if (r > 0) return Readiness::Ready;
    return r == 0 ? Readiness::Timeout : Readiness::Failed;
}

Result<SocketHandle> listen_on_loopback() {
    // The start of Winsock hangs on this call: the other functions here take a socket that already
    // exists and don't start it themselves.
    if (!winsock_ready()) return make_error(socket_error_text(::WSAGetLastError()));
    // The no-inherit flag acts as the socket is made, so a process started on another thread
    // meanwhile can't inherit it.
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return make_error(socket_error_text(::WSAGetLastError()));
    // No other program may bind the same port beside it.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // The longest queue the system allows: a burst of connections waits
    // there, instead of the system turning the next ones away for a while.
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, SOMAXCONN) != 0) {
        const int e = ::WSAGetLastError();
        ::closesocket(s);
        return make_error(socket_error_text(e));
    }
    return static_cast<SocketHandle>(s);
}

Result<std::uint16_t> local_port(SocketHandle s) {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getsockname(raw(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return make_error(socket_error_text(::WSAGetLastError()));
    return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

bool set_nonblocking(SocketHandle s) {
    u_long on = 1;
    return ::ioctlsocket(raw(s), FIONBIO, &on) == 0;
}

Result<std::optional<SocketHandle>> accept_connection(SocketHandle listener) {
    SOCKET s = ::accept(raw(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        const int e = ::WSAGetLastError();
        // Nothing to take: the queue is empty, the call was cancelled, or the client reset its
        // connection before it was accepted. An empty optional says so without an error.
        if (e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAECONNRESET) return std::optional<SocketHandle>();
        return make_error(socket_error_text(e));
    }
    // An accepted socket takes the listener's non-blocking mode: the
    // exchange reads and writes blocking, and no child inherits it.
    u_long off = 0;
    ::ioctlsocket(s, FIONBIO, &off);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return std::optional<SocketHandle>(static_cast<SocketHandle>(s));
}

void keep_from_children(SocketHandle s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

void set_no_delay(SocketHandle s) {
    BOOL one = TRUE;
    (void)::setsockopt(raw(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void set_send_timeout(SocketHandle s, std::chrono::seconds limit) {
    // Winsock takes a DWORD of milliseconds, not a timeval: 5 seconds become 5000, and 0 means no
    // time-out.
    const DWORD ms = static_cast<DWORD>(limit.count() * 1000);
    ::setsockopt(raw(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void set_receive_timeout(SocketHandle s, std::chrono::seconds limit) {
    const DWORD ms = static_cast<DWORD>(limit.count() * 1000);
    ::setsockopt(raw(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

std::optional<SocketHandle> duplicate_socket(SocketHandle s) {
    // Duplicating takes two steps: the system describes the socket for a process, here this one,
    // and a second socket is opened from that description. Both handles share one connection, so a
    // shutdown through either ends both, while each must be closed by itself.
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(raw(s), ::GetCurrentProcessId(), &info) != 0) return std::nullopt;
    SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET) return std::nullopt;
    return static_cast<SocketHandle>(copy);
}

// Ends the connection in both directions, but the handle stays open until close_socket.
void shutdown_socket(SocketHandle s) { ::shutdown(raw(s), SD_BOTH); }

void close_socket(SocketHandle s) { ::closesocket(raw(s)); }

}  // namespace tovik::platform
