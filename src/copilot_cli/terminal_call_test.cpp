#include "copilot_cli/terminal_call.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/scoped_env.h"
#include "base/scoped_temp_dir.h"
#include "copilot_cli/tcp.h"
#include "util/cancel.h"
#include "util/notify.h"
#include "util/runtime.h"
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace tovik::copilot_cli {
namespace {

// The process's temporary folder, moved to a private one for one test.
class PrivateTempDir {
public:
    PrivateTempDir() {
        path_ = temp_.path();
        env_.set("TMPDIR", path_.string());
    }

private:
    ScopedTempDir temp_{"call"};
    fs::path path_;
    ScopedEnv env_;
};

// A terminal that takes each summary and never answers. Probes (which send
// nothing) are let go; connections with a summary are kept open.
asio::awaitable<void> silent_terminal(tcp::acceptor* acceptor, std::vector<tcp::socket>* held, Notify* got_summary) {
    for (;;) {
        tcp::socket s = co_await acceptor->async_accept(asio::use_awaitable);
        std::array<unsigned char, 4> len{};
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
        if (ec) continue;
        const std::size_t size = (std::size_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
        std::string body(size, '\0');
        auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
        if (ec2) continue;
        held->push_back(std::move(s));
        got_summary->notify();
    }
}

asio::awaitable<void> the_call(CancelToken cancel, Notify* ended) {
    try {
        auto call = call_persistent_terminal("summary", "/work/project", cancel, 0);
        (void)co_await std::move(call);
    } catch (const std::exception&) {
        // Dropped at a suspension point: that is one of the two ways out.
    }
    ended->notify();
}

struct GiveUpCase {
    const char* what;
    bool drop_first;  // the task is dropped before its token is cancelled
};

class GivenUpCall : public ::testing::TestWithParam<GiveUpCase> {};

TEST_P(GivenUpCall, KeepsItsTerminalForTheNextCall) {
    // A newer call gives up the waiting one: its token is cancelled and its
    // task dropped, in either order. Neither order may make the server
    // forget the terminal, or the next call would open a second window.
    PrivateTempDir tmp;
    auto rt = Runtime::current_thread();
    tcp::acceptor acceptor(rt->context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const fs::path port_file = port_file_path(current_session_id());
    ASSERT_TRUE(write_port_file(port_file, acceptor.local_endpoint().port()));

    std::vector<tcp::socket> held;
    Notify got_summary(rt->executor());
    Notify ended(rt->executor());
    CancelToken cancel;
    asio::cancellation_signal drop;
    asio::co_spawn(rt->context(), silent_terminal(&acceptor, &held, &got_summary), asio::detached);
    asio::co_spawn(rt->context(), the_call(cancel, &ended), asio::bind_cancellation_slot(drop.slot(), asio::detached));

    auto scenario = [&]() -> asio::awaitable<void> {
        co_await got_summary.wait();
        // The runtime has one thread: a few turns of its queue let the call
        // finish its send and settle into waiting for the answer, where a
        // newer call finds it.
        for (int i = 0; i < 4; ++i) co_await asio::post(rt->executor(), asio::use_awaitable);
        if (GetParam().drop_first) {
            drop.emit(asio::cancellation_type::terminal);
            cancel.cancel();
        } else {
            cancel.cancel();
            drop.emit(asio::cancellation_type::terminal);
        }
        co_await ended.wait();
    };
    rt->block_on(scenario());

    EXPECT_TRUE(fs::exists(port_file)) << GetParam().what;
    EXPECT_EQ(held.size(), 1u);
    acceptor.close();
}

INSTANTIATE_TEST_SUITE_P(BothOrders, GivenUpCall,
                         ::testing::Values(GiveUpCase{"dropped, then cancelled", true},
                                           GiveUpCase{"cancelled, then dropped", false}),
                         [](const auto& info) { return info.param.drop_first ? "DropFirst" : "CancelFirst"; });

}  // namespace
}  // namespace tovik::copilot_cli
