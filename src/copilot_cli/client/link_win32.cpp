// The Windows side of the terminal client's link: the loopback listener and
// the blocking reads of the exchange's connection, through Winsock.
#include "copilot_cli/client/link.h"

#include <winsock2.h>
#include <windows.h>

#include <boost/system/error_code.hpp>

#include <algorithm>

#include "copilot_cli/tcp.h"

namespace tovik::copilot_cli {
namespace {

// Winsock error codes are Windows system codes, so the system category can turn them into text.
std::string socket_error_text(int err) {
    return boost::system::error_code(err, boost::system::system_category()).message();
}

// Winsock is started once for the process and never stopped: the client
// talks over it until it ends.
bool winsock_ready() {
    // A local static is initialised once even when several threads arrive together. A failed start
    // is remembered as well and not tried again.
    static const bool ready = [] {
        WSADATA wsa;
        return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }();
    return ready;
}

// Reads exactly `n` bytes before `deadline`.
bool read_exact_by(SOCKET s, char* out, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
        // Rounding up keeps a last fraction of a millisecond from counting as expired. As the
        // remaining time is taken from the clock each round, data that trickles in cannot stretch
        // the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        WSAPOLLFD pfd{s, POLLRDNORM, 0};
        // WSAPoll takes an int, so long waits are split into pieces of at most a minute; a result
        // of 0 just begins the next piece.
        int r = ::WSAPoll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (r == 0) continue;
        if (r < 0) return false;
        // recv takes an int length. The cap of 1 GiB keeps the cast positive, and the loop fetches
        // whatever is left.
        const int got = ::recv(s, out, static_cast<int>(std::min<size_t>(n, 1u << 30)), 0);
        // Nothing to read after all: back to the poll, which still respects the deadline.
        if (got == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
        // Covers the other errors and also 0, a peer that closed before sending everything.
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

Result<Listener> open_loopback_listener() {
    if (!winsock_ready()) return make_error("❌ 无法创建 TCP 监听: " + socket_error_text(::WSAGetLastError()));
    // The no-inherit flag keeps child processes from holding the listener open after the client
    // has closed it.
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return make_error("❌ 无法创建 TCP 监听: " + socket_error_text(::WSAGetLastError()));
    // No other program may bind the same port beside it.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system chooses the port, and getsockname reads it back further down.
    addr.sin_port = 0;
    // The longest queue the system allows: a burst of connections waits
    // there, instead of the system turning the next ones away for a while.
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, SOMAXCONN) != 0) {
        // Taken before closesocket, which may replace the thread's last error.
        const int e = ::WSAGetLastError();
        ::closesocket(s);
        return make_error("❌ 无法创建 TCP 监听: " + socket_error_text(e));
    }
    int len = sizeof addr;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int e = ::WSAGetLastError();
        ::closesocket(s);
        return make_error("❌ 获取监听端口失败: " + socket_error_text(e));
    }
    // The port is converted from network to host order, the form in which Listener carries it.
    return Listener{static_cast<SocketHandle>(s), ntohs(addr.sin_port)};
}

// The handle is converted once to Winsock's own type. Header and body are read against the same
// deadline, and the caller keeps ownership of the socket whatever the result.
std::optional<std::string> read_summary_frame(SocketHandle fd, std::chrono::steady_clock::time_point deadline) {
    const SOCKET s = static_cast<SOCKET>(fd);
    unsigned char len[4];
    if (!read_exact_by(s, reinterpret_cast<char*>(len), 4, deadline)) return std::nullopt;
    const uint32_t n = frame_length_of(len);
    // Zero and oversized lengths end here, before any memory is taken for the body.
    if (n == 0 || n > kMaxSummaryBody) return std::nullopt;
    std::string body(n, '\0');
    if (!read_exact_by(s, body.data(), n, deadline)) return std::nullopt;
    return summary_text_of(body);
}

void watch_peer_connection(SocketHandle fd, PeerFlag flag) {
    const SOCKET s = static_cast<SOCKET>(fd);
    char b;
    // Blocks until something arrives or the connection ends. A shutdown through another handle on
    // the same connection also ends this wait.
    const int n = ::recv(s, &b, 1, 0);
    // A result of 0 is an orderly close and SOCKET_ERROR a failed receive; either way the peer
    // counts as gone.
    if (n <= 0) flag->exchange(false);
    ::closesocket(s);
}

void end_connection(SocketHandle fd) {
    const SOCKET s = static_cast<SOCKET>(fd);
    ::shutdown(s, SD_BOTH);
    ::closesocket(s);
}

bool set_nonblocking(SocketHandle fd) {
    // FIONBIO takes any non-zero value as on; accept_connection passes zero to turn the mode off
    // again.
    u_long on = 1;
    return ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on) == 0;
}

bool wait_for_connection(SocketHandle listen_fd, std::chrono::milliseconds limit) {
    WSAPOLLFD pfd{static_cast<SOCKET>(listen_fd), POLLRDNORM, 0};
    // Only a timeout gives 0. An error gives a negative value and so answers true, which leaves it
    // to the accept to report what went wrong.
    return ::WSAPoll(&pfd, 1, static_cast<int>(limit.count())) != 0;
}

Result<std::optional<SocketHandle>> accept_connection(SocketHandle listen_fd) {
    SOCKET s = ::accept(static_cast<SOCKET>(listen_fd), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        const int e = ::WSAGetLastError();
        // Passing conditions, reported as no connection: nothing is waiting, the call was
        // interrupted, or the peer reset before it was accepted. Other codes mean the listener
        // itself failed.
        if (e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAECONNRESET) return std::optional<SocketHandle>();
        return make_error(socket_error_text(e));
    }
    // An accepted socket takes the listener's non-blocking mode: the
    // exchange reads and writes blocking, and no child inherits it.
    u_long off = 0;
    ::ioctlsocket(s, FIONBIO, &off);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // The caller owns the accepted socket and has to close it.
    return std::optional<SocketHandle>(static_cast<SocketHandle>(s));
}

void set_send_timeout(SocketHandle fd, std::chrono::seconds limit) {
    // Winsock takes this option as a DWORD of milliseconds, not as a timeval: 5 seconds become
    // 5000. Zero would mean no limit.
    const DWORD ms = static_cast<DWORD>(limit.count() * 1000);
    ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void set_receive_timeout(SocketHandle fd, std::chrono::seconds limit) {
    // The same millisecond form as for sending.
    const DWORD ms = static_cast<DWORD>(limit.count() * 1000);
    ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

std::optional<SocketHandle> duplicate_connection(SocketHandle fd) {
    WSAPROTOCOL_INFOW info{};
    // The socket is described for this very process, and the description is then used to open a
    // second descriptor. No connection is made; both descriptors refer to the same one.
    if (::WSADuplicateSocketW(static_cast<SOCKET>(fd), ::GetCurrentProcessId(), &info) != 0) return std::nullopt;
    // The three FROM_PROTOCOL_INFO values take family, type and protocol from the description. The
    // no-inherit flag is given again for the new handle.
    SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET) return std::nullopt;
    // The copy needs its own close, and closing one descriptor leaves the other usable.
    return static_cast<SocketHandle>(copy);
}

// Sockets are released with closesocket; CloseHandle is not meant for them.
void close_socket(SocketHandle fd) { ::closesocket(static_cast<SOCKET>(fd)); }

}  // namespace tovik::copilot_cli
