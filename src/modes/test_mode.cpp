#include "modes/modes.h"

#include <iostream>

#include "util/console.h"

namespace tovik::modes {

boost::asio::awaitable<void> run_web_test(bool web, uint64_t timeout) {
    if (!web) {
        std::cout << "请使用 --web 指定测试类型" << std::endl;
        co_return;
    }
    eprintln("[ERROR] Web 测试模式尚未提供");
    co_return;
}

}  // namespace tovik::modes
