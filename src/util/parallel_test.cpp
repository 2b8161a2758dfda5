#include "util/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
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

}  // namespace
}  // namespace tovik
