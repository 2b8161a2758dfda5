#include "util/parallel.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/memory.h"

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

void prefault_parallel(void* data, std::size_t size) {
    constexpr std::size_t kSlice = 4u << 20;
    if (size < kSlice) return;
    const int slices = static_cast<int>(
        std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), size / kSlice), 1, 8));
    auto* bytes = static_cast<unsigned char*>(data);
    run_parallel(slices, [&](int i) {
        const std::size_t from = size * static_cast<std::size_t>(i) / static_cast<std::size_t>(slices);
        const std::size_t to = size * static_cast<std::size_t>(i + 1) / static_cast<std::size_t>(slices);
        platform::prefault(bytes + from, to - from);
    });
}

std::string copy_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    prefault_parallel(out.data(), text.size());
    out.assign(text);
    return out;
}

}  // namespace tovik
