#include "util/parallel.h"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace tovik {

void run_parallel(int n, const std::function<void(int)>& fn) {
    if (n <= 0) return;
    // What a piece throws is thrown here, once every piece has ended.
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(n));
    auto piece = [&](int i) {
        try {
            fn(i);
        } catch (...) {
            failures[static_cast<std::size_t>(i)] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    int inline_from = n;
    for (int i = 1; i < n; ++i) {
        try {
            threads.emplace_back(piece, i);
        } catch (const std::system_error&) {
            inline_from = i;
            break;
        }
    }
    piece(0);
    for (int i = inline_from; i < n; ++i) piece(i);
    for (auto& t : threads) t.join();
    for (auto& f : failures)
        if (f) std::rethrow_exception(f);
}

}  // namespace tovik
