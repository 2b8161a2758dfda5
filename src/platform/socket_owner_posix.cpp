#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace tovik::platform {
namespace {

// An IPv4 socket address as the kernel's table prints it: the address's
// four bytes as one native-order hex number, then the port.
std::string table_form(const sockaddr_in& a) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(a.sin_port)));
    return buf;
}

std::string read_table(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// The owner of a socket as the kernel tells it. A socket in TIME_WAIT
// (also one that its owner closed in FIN_WAIT2, which the kernel keeps as
// such a remnant, its timer being the time-wait one) or a half-open one
// (SYN_RECV) keeps no owner, and its uid reads as 0 whoever had it: then
// no owner can be told. A closed socket the kernel still keeps whole, and
// one waiting in a listener's queue, keep their owner's uid.
std::optional<unsigned long> owner_if_known(unsigned state, unsigned timer, unsigned long uid) {
    constexpr unsigned kSynRecv = 3, kTimeWait = 6, kTimeWaitTimer = 3;
    if (state == kTimeWait || state == kSynRecv || timer == kTimeWaitTimer) return std::nullopt;
    return uid;
}

// A sock_diag netlink socket kept for the thread: one exact lookup is then
// a send and a receive, however many sockets there are. The kernel answers
// while the send is still in progress, so the receive does not wait.
class DiagSocket {
public:
    ~DiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Whether the query could be made at all; `owner` is the owner of the
    // open socket found, or none (no such socket, or no owner).
    bool lookup(const sockaddr_in& local, const sockaddr_in& remote, std::optional<unsigned long>& owner) {
        if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) return false;
        struct {
            nlmsghdr nlh;
            inet_diag_req_v2 req;
        } msg{};
        const unsigned seq = ++seq_;
        msg.nlh.nlmsg_len = sizeof msg;
        msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        msg.nlh.nlmsg_flags = NLM_F_REQUEST;
        msg.nlh.nlmsg_seq = seq;
        msg.req.sdiag_family = AF_INET;
        msg.req.sdiag_protocol = IPPROTO_TCP;
        msg.req.idiag_states = ~0u;
        msg.req.id.idiag_sport = local.sin_port;
        msg.req.id.idiag_dport = remote.sin_port;
        msg.req.id.idiag_src[0] = local.sin_addr.s_addr;
        msg.req.id.idiag_dst[0] = remote.sin_addr.s_addr;
        msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof msg) {
            reset();
            return false;
        }
        alignas(nlmsghdr) char buf[8192];
        for (;;) {
            const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            int n = static_cast<int>(got);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Not there yet after all: a short wait, then it counts as
                // unanswered.
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, kAnswerWaitMs) > 0) continue;
                reset();
                return false;
            }
            if (got <= 0) {
                reset();
                return false;
            }
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n);
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_seq != seq) continue;  // the late answer of an earlier query
                if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    const auto* d = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                    owner = owner_if_known(d->idiag_state, d->idiag_timer, d->idiag_uid);
                } else {
                    owner.reset();  // NLMSG_ERROR: no such socket
                }
                return true;
            }
        }
    }

private:
    static constexpr int kAnswerWaitMs = 100;
    void reset() {
        ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    unsigned seq_ = 0;
};

// Asks the kernel for the one socket whose local end is `local` and whose
// remote end is `remote` (an exact lookup, however many sockets there are).
// False when the query is not available.
bool owner_by_diag(const sockaddr_in& local, const sockaddr_in& remote, std::optional<unsigned long>& owner) {
    thread_local DiagSocket diag;
    return diag.lookup(local, remote, owner);
}

}  // namespace

bool loopback_peer_is_own_user(SocketHandle fd) {
    sockaddr_in self{}, peer{};
    socklen_t sl = sizeof self, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 || self.sin_family != AF_INET) return false;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET) return false;
    if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return false;

    // The peer's socket has the peer's address as its local end and ours as
    // its remote one.
    const auto me = static_cast<unsigned long>(::geteuid());
    std::optional<unsigned long> owner;
    if (owner_by_diag(peer, self, owner)) return owner == me;

    // Without the query: the peer's row in the kernel's table.
    const std::string want_local = table_form(peer);
    const std::string want_remote = table_form(self);
    const std::string table = read_table("/proc/net/tcp");
    size_t pos = table.find('\n');  // skip the heading
    while (pos != std::string::npos && pos + 1 < table.size()) {
        size_t end = table.find('\n', pos + 1);
        std::string line = table.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        pos = end;
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        char sl_field[16], local[64], remote[64];
        unsigned state = 0, timer = 0;
        char queues[64], when[64], retr[16];
        unsigned long uid = 0;
        if (std::sscanf(line.c_str(), "%15s %63s %63s %x %63s %x:%63s %15s %lu", sl_field, local, remote, &state, queues,
                        &timer, when, retr, &uid) != 9)
            continue;
        if (want_local == local && want_remote == remote) return owner_if_known(state, timer, uid) == me;
    }
    return false;
}

}  // namespace tovik::platform
