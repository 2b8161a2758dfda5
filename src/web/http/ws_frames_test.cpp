/*
 * Checks FrameSizeGuard on hand-built client frames. header() writes a masked header in the
 * shortest length form that fits; accepts() joins such frames with their payload and feeds them in
 * equal pieces. One test crosses lists of lengths with several read sizes, the other feeds headers
 * alone.
 */
#include "web/http/ws_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovik::web {
namespace {

// A masked client frame header for `len` payload bytes.
std::vector<unsigned char> header(std::uint64_t len) {
    std::vector<unsigned char> h{0x81};
    if (len < 126) {
        h.push_back(static_cast<unsigned char>(0x80 | len));
    } else if (len <= 0xFFFF) {
        h.push_back(0x80 | 126);
        h.push_back(static_cast<unsigned char>(len >> 8));
        h.push_back(static_cast<unsigned char>(len));
    } else {
        h.push_back(0x80 | 127);
        // High byte first: 65536 becomes 00 00 00 00 00 01 00 00.
        for (int i = 7; i >= 0; --i) h.push_back(static_cast<unsigned char>(len >> (8 * i)));
    }
    // The mask key. The guard has to count these four bytes as header, or it would take payload
    // for the next frame's start.
    for (int i = 0; i < 4; ++i) h.push_back(0x11);
    return h;
}

// Feeds the frames' bytes in pieces of `step`; true when all were accepted.
bool accepts(const std::vector<std::uint64_t>& lengths, std::size_t step, std::uint64_t max) {
    std::vector<unsigned char> bytes;
    for (auto len : lengths) {
        auto h = header(len);
        bytes.insert(bytes.end(), h.begin(), h.end());
        bytes.insert(bytes.end(), len, 'x');
    }
    FrameSizeGuard g(max);
    for (std::size_t i = 0; i < bytes.size(); i += step) {
        if (!g.feed(bytes.data() + i, std::min(step, bytes.size() - i))) return false;
    }
    return true;
}

TEST(FrameSizeGuard, FindsEveryHeaderWhateverTheReadSizes) {
    struct Case {
        std::vector<std::uint64_t> lengths;
        std::uint64_t max;
        bool want;
    } cases[] = {
        {{0, 5, 125, 126, 200, 65535, 65536, 70000}, 70000, true},
        {{5, 70001}, 70000, false},
        {{125}, 125, true},
        {{126}, 125, false},   // 16-bit length
        {{65536}, 65535, false},  // 64-bit length
        {{1000, 1000, 1000}, 1000, true},
    };
    for (const auto& c : cases) {
        // Step 1 splits a header at every byte; 1 << 20 is more than any case holds, so one read
        // brings all its frames.
        for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
            EXPECT_EQ(accepts(c.lengths, step, c.max), c.want) << c.lengths.back() << " step " << step;
        }
    }
}

TEST(FrameSizeGuard, RefusesOnTheHeaderBeforeThePayload) {
    FrameSizeGuard g;  // 64 MiB
    // Needs the 64-bit form, so the guard decides after 2 + 8 + 4 = 14 bytes.
    auto h = header(kMaxWsFrame + 1);
    EXPECT_FALSE(g.feed(h.data(), h.size()));
    unsigned char more = 'x';
    EXPECT_FALSE(g.feed(&more, 1));  // and stays refused
    FrameSizeGuard ok;
    auto at_limit = header(kMaxWsFrame);
    EXPECT_TRUE(ok.feed(at_limit.data(), at_limit.size()));
}

}  // namespace
}  // namespace tovik::web
