/*
 * Checks how the server picks its host and port, how a start binds or fails, and how the
 * process-wide instance is built once. The port tests occupy real loopback sockets and compare
 * them with what the probe and the chooser report; those that depend on the state of the fixed
 * range take PortRangeLock first. The start tests run a server on a runtime and read the bound
 * port back through its address and a real HTTP request. The process-wide server can be made only
 * once per process, so one test skips itself when it exists and the other works in a child
 * process.
 */
#include "web/server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/scoped_env.h"
#include "util/runtime.h"
#include "web/test_http.h"

namespace tovik::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Tests that occupy the fixed port range run one at a time, also across
// the test processes that ctest starts in parallel.
class PortRangeLock {
public:
    // An flock belongs to the open file description, so each object opens the file anew and
    // excludes other objects in this process as well as other processes.
    PortRangeLock() : fd_(::open("/tmp/tovik-port-range-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        // Blocks until the current holder closes its descriptor. If the open failed, the test goes
        // on without exclusion.
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    // Closing the descriptor gives up the lock, and so does the death of the process, so a crashed
    // test cannot block the others. The file itself stays.
    ~PortRangeLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

// Holds a port the way another program would: a listening socket.
std::unique_ptr<tcp::acceptor> hold(asio::io_context& ctx, std::uint16_t port) {
    auto a = std::make_unique<tcp::acceptor>(ctx);
    boost::system::error_code ec;
    a->open(tcp::v4(), ec);
    a->bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    // Listening only after a successful bind keeps the bind error in `ec`; otherwise the result of
    // listen would overwrite it.
    if (!ec) a->listen(16, ec);
    if (ec) return nullptr;  // someone else holds it already, which is as good
    return a;
}

// Leading zeros are fine ("009000" is 9000), but "-0" is refused although its value would fit.
// 65536 is one past the 16-bit range, and the twenty nines would overflow even 64 bits.
TEST(WebPort, PortTextGrammar) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> want;
    } cases[] = {
        {"9000", 9000}, {"+9000", 9000}, {"0", 0},        {"65535", 65535}, {"009000", 9000},
        {" 9000", {}},  {"9000 ", {}},   {"-1", {}},      {"65536", {}},    {"abc", {}},
        {"", {}},       {"+", {}},       {"++1", {}},     {"-0", {}},       {"9e3", {}},
        {"99999999999999999999", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_web_port_setting(c.text), c.want) << '"' << c.text << '"';
}

TEST(WebPort, NewServerReadsTheEnvironment) {
    auto rt = Runtime::current_thread();
    ScopedEnv env;
    env.set("MCP_WEB_HOST", nullptr);
    env.set("MCP_WEB_PORT", "9000");
    asio::io_context ctx;
    auto busy = hold(ctx, 9000);  // taken as it is, without probing
    auto s = web_server_new(rt->executor());
    EXPECT_EQ(s->host, "127.0.0.1");
    EXPECT_EQ(s->port(), 9000);
    EXPECT_FALSE(s->current_session.lock()->has_value());
    EXPECT_TRUE(s->summary_history.lock()->empty());
    EXPECT_EQ(s->ws_connections.load(), 0u);
    EXPECT_FALSE(s->listening());

    env.set("MCP_WEB_PORT", "+9000");
    EXPECT_EQ(web_server_new(rt->executor())->port(), 9000);
    // A configured 0 is kept as it is: the system assigns a port only at the start, and this
    // server is never started.
    env.set("MCP_WEB_PORT", "0");
    EXPECT_EQ(web_server_new(rt->executor())->port(), 0);
    // A refused text falls back to the port search. That cannot yield 9000, which lies outside
    // 8765..8865 and is still held by a listener. The check against 0 would also catch 65536 being
    // cut to 16 bits.
    for (const char* ignored : {" 9000", "9000 ", "-1", "65536", "letters", ""}) {
        env.set("MCP_WEB_PORT", ignored);
        auto p = web_server_new(rt->executor())->port();
        EXPECT_NE(p, 9000) << ignored;
        EXPECT_NE(p, 0) << ignored;
    }
    // With the port fixed at 0, the host cases below do not set off a port search.
    env.set("MCP_WEB_PORT", "0");
    env.set("MCP_WEB_HOST", "0.0.0.0");
    EXPECT_EQ(web_server_new(rt->executor())->host, "0.0.0.0");
    env.set("MCP_WEB_HOST", "");
    EXPECT_EQ(web_server_new(rt->executor())->host, "");
    // Neither byte can occur in UTF-8; such a host counts as unset and gives the default.
    env.set("MCP_WEB_HOST", "\xff\xfe");
    EXPECT_EQ(web_server_new(rt->executor())->host, "127.0.0.1");
}

TEST(WebPort, FallsBackWhenTheDefaultIsTaken) {
    PortRangeLock exclusive;
    asio::io_context ctx;
    // `held` may be null when another program has 8765 already; the port is taken either way,
    // which is all the test needs.
    auto held = hold(ctx, 8765);
    EXPECT_FALSE(is_port_available("127.0.0.1", 8765));
    std::uint16_t p = choose_web_port("127.0.0.1");
    EXPECT_NE(p, 8765);
    EXPECT_TRUE(is_port_available("127.0.0.1", p));
    // With p = 8768, the ports 8766 and 8767 must both refuse; with p = 8766 the loop is empty. A
    // port outside the range came from the system and has no order to check.
    if (p >= 8766 && p <= 8865) {
        // Every port before it in the range is taken.
        for (std::uint16_t q = 8766; q < p; ++q) EXPECT_FALSE(is_port_available("127.0.0.1", q)) << q;
    }
}

TEST(WebPort, WholeRangeTakenGivesASystemPort) {
    PortRangeLock exclusive;
    asio::io_context ctx;
    std::vector<std::unique_ptr<tcp::acceptor>> held;
    // Null results are pushed too, so that held[i] always stands for port 8765 + i.
    for (std::uint32_t p = 8765; p <= 8865; ++p) held.push_back(hold(ctx, static_cast<std::uint16_t>(p)));
    std::uint16_t p = choose_web_port("127.0.0.1");
    if (p >= 8765 && p <= 8865) {
        // Only a port that another program held when we tried it, and has
        // let go of since (other tests' servers use the range too).
        EXPECT_EQ(held[p - 8765], nullptr) << p;
    }
    EXPECT_TRUE(is_port_available("127.0.0.1", p));
}

TEST(WebPort, ProbeResolvesNamesAndRefusesNonsense) {
    asio::io_context ctx;
    // This constructor sets SO_REUSEADDR, binds and listens in one go. Port 0 lets the system
    // pick, so the range lock is not needed for this socket.
    tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const auto taken = a.local_endpoint().port();
    EXPECT_FALSE(is_port_available("127.0.0.1", taken));
    EXPECT_FALSE(is_port_available("", 8765));
    EXPECT_FALSE(is_port_available("no such host.invalid", 8765));
    // The real listener sets SO_REUSEADDR too, so a port that only has
    // connections in TIME_WAIT counts as free for both alike.
    EXPECT_TRUE(is_port_available("localhost", choose_web_port("localhost")));
}

TEST(WebStart, AddressSyntaxAndBindErrors) {
    auto rt = Runtime::multi_thread(2);
    // The start takes literals only: "localhost" passes the probe but not here, "::1" lacks its
    // brackets, and the short form "127.1" is not accepted as 127.0.0.1.
    for (const char* host : {"localhost", "", "::1", "127.1", "example.com"}) {
        auto s = std::make_shared<WebServer>(rt->executor(), host, 0);
        auto r = start_web_server(s);
        ASSERT_FALSE(r.ok()) << host;
        EXPECT_EQ(r.error(), "invalid socket address syntax") << host;
        EXPECT_FALSE(s->listening());
    }
    asio::io_context ctx;
    tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    auto busy = std::make_shared<WebServer>(rt->executor(), "127.0.0.1", a.local_endpoint().port());
    auto r = start_web_server(busy);
    ASSERT_FALSE(r.ok());
    // Only a fragment is compared, since the message is the system's own text.
    EXPECT_NE(r.error().find("in use"), std::string::npos) << r.error();
    rt->shutdown();
}

TEST(WebStart, PortZeroRecordsTheBoundPortEverywhere) {
    testing::ServerFixture fx;
    ASSERT_FALSE(fx.url.empty());
    const auto p = fx.server->port();
    EXPECT_NE(p, 0);
    EXPECT_EQ(fx.url, "http://127.0.0.1:" + std::to_string(p));
    EXPECT_EQ(fx.server->url(), fx.url);
    testing::Client c(p);
    EXPECT_EQ(c.get("/nothing-here").status, 404u);
}

TEST(WebStart, Ipv6InBrackets) {
    testing::ServerFixture fx({}, "[::1]");
    // An empty address means the start failed, which on a machine without IPv6 is no fault of the
    // server.
    if (fx.url.empty()) GTEST_SKIP() << "no IPv6 loopback here";
    const auto p = fx.server->port();
    EXPECT_EQ(fx.url, "http://[::1]:" + std::to_string(p));
    EXPECT_EQ(fx.server->url(), fx.url);
    // The client takes the bare address; the brackets belong only to the host setting and the URL.
    testing::Client c(p, "::1");
    EXPECT_EQ(c.get("/nothing-here").status, 404u);
}

TEST(WebStart, AllInterfaces) {
    testing::ServerFixture fx({}, "0.0.0.0");
    ASSERT_FALSE(fx.url.empty());
    EXPECT_EQ(fx.url, "http://0.0.0.0:" + std::to_string(fx.server->port()));
    testing::Client c(fx.server->port());
    EXPECT_EQ(c.get("/nothing-here").status, 404u);
}

TEST(EnsureWebServer, ConcurrentCallersShareOneServer) {
    // The cell lives as long as the process; a repeated run finds it filled
    // with a server whose runtime has ended.
    if (global_web_server()) GTEST_SKIP() << "the process-wide server exists already";
    ScopedEnv env;
    env.set("MCP_WEB_HOST", nullptr);
    env.set("MCP_WEB_PORT", "0");
    auto rt = Runtime::multi_thread(2);
    std::vector<std::shared_ptr<WebServer>> got(8);
    std::vector<std::thread> threads;
    // `got` has its full size before the first thread starts and each thread writes only its own
    // slot, so no lock is needed. `i` is captured by value because the loop goes on changing it.
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = ensure_web_server(rt->executor()); });
    for (auto& t : threads) t.join();
    for (const auto& s : got) EXPECT_EQ(s.get(), got[0].get());
    EXPECT_EQ(global_web_server().get(), got[0].get());
    EXPECT_EQ(ensure_web_server(rt->executor()).get(), got[0].get());
    ASSERT_TRUE(got[0]->listening());
    EXPECT_NE(got[0]->port(), 0);
    testing::Client c(got[0]->port());
    EXPECT_EQ(c.get("/favicon.ico/").status, 404u);
    rt->shutdown();
}

TEST(EnsureWebServerDeathTest, FailedStartIsReportedOnceAndKept) {
    // This style runs the test binary again for the child, which therefore begins with no
    // process-wide server, even if the test above made one here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "localhost" is no address literal, so the start is certain to fail without a busy port. The
    // pattern is anchored at both ends, so a second report from the second call would break the
    // match. _Exit skips destructors, which keeps the runtime's teardown out of the result.
    EXPECT_EXIT(
        {
            setenv("MCP_WEB_HOST", "localhost", 1);
            setenv("MCP_WEB_PORT", "0", 1);
            auto rt = Runtime::multi_thread(1);
            auto a = ensure_web_server(rt->executor());
            auto b = ensure_web_server(rt->executor());
            std::_Exit(a == b && a && !a->listening() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^\\[WEB\\] Web 服务器启动失败: invalid socket address syntax\n$");
}

}  // namespace
}  // namespace tovik::web
