#include "util/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tovik {
namespace {

TEST(RunParallel, RunsEachPieceOnceAndWaitsForAll) {
    for (int n : {0, 1, 2, 7}) {
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(n));
        run_parallel(n, [&](int i) { runs[static_cast<std::size_t>(i)]++; });
        for (int i = 0; i < n; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << "n " << n << ", piece " << i;
    }
}

TEST(RunParallel, AThrowingPieceIsThrownOnceAllHaveEnded) {
    std::atomic<int> ended{0};
    EXPECT_THROW(run_parallel(5,
                              [&](int i) {
                                  ended++;
                                  if (i == 3) throw std::runtime_error("piece 3");
                              }),
                 std::runtime_error);
    EXPECT_EQ(ended.load(), 5);
}

// Pieces that run pieces of their own, and callers on several threads at
// once, share the pool; each call still ends with all its pieces run once.
TEST(RunParallel, NestedAndSideBySideCallsAllEnd) {
    std::atomic<int> inner{0};
    run_parallel(6, [&](int) { run_parallel(5, [&](int) { inner++; }); });
    EXPECT_EQ(inner.load(), 30);

    std::vector<std::thread> callers;
    std::vector<std::atomic<int>> sums(4);
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&, c] {
            for (int round = 0; round < 50; ++round) run_parallel(8, [&](int i) { sums[static_cast<std::size_t>(c)] += i; });
        });
    }
    for (auto& t : callers) t.join();
    for (auto& s : sums) EXPECT_EQ(s.load(), 50 * 28);
}

}  // namespace
}  // namespace tovik
