/*
 * Serves the web page for a manual test and ends after the given number of seconds. It starts the
 * server, prints the tokened address and tries to open a browser; if that fails, the test goes on
 * and the address is printed again for opening by hand. The server handle lives in the coroutine
 * frame, so it is held until the wait is over.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iostream>

#include "modes/modes.h"
#include "platform/process.h"
#include "util/console.h"
#include "web/launcher.h"
#include "web/server.h"
#include "web/http/token.h"
#include "platform/exit_cleanup.h"

namespace tovik::modes {

namespace asio = boost::asio;

asio::awaitable<void> run_web_test(bool web, uint64_t timeout) {
    if (!web) {
        std::cout << "请使用 --web 指定测试类型" << std::endl;
        co_return;
    }
    std::cout << "启动 Web UI 测试，超时: " << timeout << "秒" << std::endl;
    auto ex = co_await asio::this_coro::executor;
    auto server = web::web_server_new(ex);
    auto url = web::start_web_server(server);
    if (!url) {
        eprintln("[ERROR] Web 服务器启动失败: " + url.error());
        platform::exit_now(101);
    }
    // The address to open carries the token.
    const std::string page = web::tokened_url(*url);
    std::cout << "Web UI 已启动: " << page << std::endl;
    if (auto opened = web::open_page_in_browser(*url); !opened) {
        eprintln("无法打开浏览器: " + opened.error());
        std::cout << "请手动访问: " << page << std::endl;
    }
    // Wait in steps, so that a very long timeout cannot overflow the clock.
    asio::steady_timer timer(ex);
    // Counts down in steps of at most one day: 200000 seconds become 86400, 86400 and 27200. Zero
    // skips the wait entirely.
    uint64_t left = timeout;
    while (left > 0) {
        uint64_t step = std::min<uint64_t>(left, 86400);
        timer.expires_after(std::chrono::seconds(step));
        co_await timer.async_wait(asio::use_awaitable);
        left -= step;
    }
    std::cout << "测试结束" << std::endl;
}

}  // namespace tovik::modes
