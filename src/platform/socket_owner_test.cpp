#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tovik::platform {
namespace {

// A loopback listener and the accepted end of one connection to it.
class LoopbackPeer : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
        ASSERT_EQ(::listen(listener_, 8), 0);
        socklen_t len = sizeof addr_;
        ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &len), 0);
    }
    void TearDown() override {
        for (int fd : {listener_, accepted_, peer_})
            if (fd >= 0) ::close(fd);
    }
public:
    int connect() { return connect_peer(); }

protected:
    int connect_peer() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void accept_one() { accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
    int listener_ = -1, accepted_ = -1, peer_ = -1;
    sockaddr_in addr_{};
};

TEST_F(LoopbackPeer, OursWhileItsSocketIsOpen) {
    peer_ = connect_peer();
    ASSERT_GE(peer_, 0);
    accept_one();
    ASSERT_GE(accepted_, 0);
    EXPECT_TRUE(loopback_peer_is_own_user(accepted_));
}

TEST_F(LoopbackPeer, OursWhileItWaitsInOurListenersQueue) {
    // The server's view of a terminal that has not taken the connection
    // yet: the socket at the other end is the listener's, not accepted.
    peer_ = connect_peer();
    ASSERT_GE(peer_, 0);
    EXPECT_TRUE(loopback_peer_is_own_user(peer_));
}

// A peer of another user: it connects, tells, and holds its socket until
// told, or closes it at once and ends.
struct ForeignPeer {
    explicit ForeignPeer(LoopbackPeer& at, bool close_at_once) {
        if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
        pid = ::fork();
        if (pid != 0) return;
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = at.connect();
        char c = fd >= 0 ? 'y' : 'n';
        if (close_at_once) ::close(fd);
        (void)!::write(ready[1], &c, 1);
        if (!close_at_once) (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    bool connected() {
        char c = 0;
        return ::read(ready[0], &c, 1) == 1 && c == 'y';
    }
    ~ForeignPeer() {
        (void)!::write(done[1], "x", 1);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    }
    int ready[2] = {-1, -1}, done[2] = {-1, -1};
    pid_t pid = -1;
};

TEST_F(LoopbackPeer, NotOursWhenAnotherUsersProcessHoldsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    ForeignPeer foreign(*this, false);
    ASSERT_TRUE(foreign.connected());
    accept_one();
    ASSERT_GE(accepted_, 0);
    EXPECT_FALSE(loopback_peer_is_own_user(accepted_));
}

TEST_F(LoopbackPeer, NotOursWhenAnotherUsersSocketClosedAlready) {
    // A closed socket may be kept without its owner (in TIME_WAIT its uid
    // reads as 0): to root, that must not read as its own.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    for (int i = 0; i < 20; ++i) {
        {
            ForeignPeer foreign(*this, true);
            ASSERT_TRUE(foreign.connected());
        }
        accept_one();
        ASSERT_GE(accepted_, 0);
        EXPECT_FALSE(loopback_peer_is_own_user(accepted_)) << "try " << i;
        ::close(accepted_);
        accepted_ = -1;
    }
}

TEST(SocketOwner, NoOwnerOfWhatIsNoLoopbackConnection) {
    int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(loopback_peer_is_own_user(unconnected));
    ::close(unconnected);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_FALSE(loopback_peer_is_own_user(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace tovik::platform
