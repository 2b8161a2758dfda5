/*
 * Checks the socket calls over real loopback TCP connections, with the test holding both ends.
 * Each test builds its own Pair, which opens a listener, connects a client to its port and accepts
 * the server end, then closes all three when the test ends. The tests cover a large transfer,
 * time-outs and deadlines, an end in the middle of a message, a duplicate sharing its socket, and
 * a listener with nothing queued.
 */
#include "platform/socket_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace tovik::platform {
namespace {

// A connected loopback pair made through the platform's own listener.
struct Pair {
    SocketHandle listener = -1, client = -1, server = -1;
    Pair() {
        auto l = listen_on_loopback();
        EXPECT_TRUE(l) << l.error();
        listener = *l;
        auto port = local_port(listener);
        EXPECT_TRUE(port);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(*port);
        // The system completes the connection in the listener's queue, so this blocking connect
        // returns before anyone accepts.
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        auto accepted = accept_connection(listener);
        EXPECT_TRUE(accepted && *accepted);
        server = **accepted;
    }
    ~Pair() {
        for (SocketHandle s : {listener, client, server})
            if (s >= 0) close_socket(s);
    }
};

TEST(SocketIo, AllOfALargeBufferArrivesWhole) {
    Pair p;
    std::string big(8u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    // Sent from a second thread: 8 MiB may not fit in the socket buffers, and a send on this one
    // could block with nobody reading.
    std::thread sender([&] { EXPECT_TRUE(send_all(p.client, big)); });
    std::string got(big.size(), '\0');
    EXPECT_TRUE(receive_exact(p.server, got.data(), got.size()));
    sender.join();
    EXPECT_EQ(got, big);
}

TEST(SocketIo, EndsTimeOutsAndDeadlines) {
    Pair p;
    char buf[8];
    // Nothing comes: the receive's time-out, the deadline.
    set_receive_timeout(p.server, std::chrono::seconds(1));
    auto r = receive_exact(p.server, buf, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "timed out");
    EXPECT_FALSE(receive_exact_by(p.server, buf, 4, std::chrono::steady_clock::now()));
    EXPECT_EQ(wait_readable(p.server, std::chrono::milliseconds(0)), Readiness::Timeout);
    // Part of it, then the end.
    ASSERT_TRUE(send_all(p.client, "ab"));
    ASSERT_EQ(wait_readable(p.server, std::chrono::seconds(30)), Readiness::Ready);
    shutdown_socket(p.client);
    // Only 2 of the 4 bytes ever come, so the end falls inside the message and is an error.
    r = receive_exact(p.server, buf, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "early eof");
    EXPECT_FALSE(receive_exact_by(p.server, buf, 1, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST(SocketIo, ADuplicateSeesTheEndAndAnEmptyListenerGivesNone) {
    Pair p;
    auto copy = duplicate_socket(p.server);
    ASSERT_TRUE(copy);
    shutdown_socket(p.server);
    char b;
    EXPECT_EQ(receive_some(*copy, &b, 1).status, SocketStep::Status::Closed);
    close_socket(*copy);
    // The Pair took the only connection; a blocking accept would wait here for good.
    ASSERT_TRUE(set_nonblocking(p.listener));
    auto none = accept_connection(p.listener);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace tovik::platform
