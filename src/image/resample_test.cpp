#include "image/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tovik::image {
namespace {

Picture row_picture(const std::vector<std::uint8_t>& values) {
    Picture p(static_cast<int>(values.size()), 1, 1);
    p.pixels = values;
    return p;
}

std::vector<int> as_ints(const Picture& p) {
    return std::vector<int>(p.pixels.begin(), p.pixels.end());
}

TEST(Lanczos3Kernel, KnownValues) {
    struct Case {
        double x;
        double want;
    };
    const Case cases[] = {
        {0.0, 1.0},
        {0.5, 0.6079271018540265},
        {-0.5, 0.6079271018540265},
        {0.75, 0.27018982304623407},
        {1.0, 0.0},
        {1.5, -0.13509491152311703},
        {2.0, 0.0},
        {2.5, 0.024317084074161062},
        {3.0, 0.0},
        {3.5, 0.0},
        {-7.0, 0.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(lanczos3(c.x), c.want, 1e-12) << "x=" << c.x;
}

TEST(ResizeLanczos3, FlatPictureStaysFlat) {
    struct Case {
        int w, h, channels, to_w, to_h;
    };
    const Case cases[] = {
        {97, 61, 3, 23, 17},   // shrink by odd factors
        {40, 30, 1, 640, 480}, // enlarge a lot
        {10, 10, 3, 10, 3},    // one axis only
        {1, 1, 3, 5, 7},       // a single pixel
        {13, 9, 4, 7, 20},     // shrink one axis, enlarge the other
    };
    for (const auto& c : cases) {
        Picture p(c.w, c.h, c.channels);
        for (std::size_t i = 0; i < p.pixels.size(); ++i)
            p.pixels[i] = static_cast<std::uint8_t>(37 + 60 * (i % c.channels));
        Picture out = resize_lanczos3(p, c.to_w, c.to_h);
        ASSERT_EQ(out.width, c.to_w);
        ASSERT_EQ(out.height, c.to_h);
        ASSERT_EQ(out.channels, c.channels);
        ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(c.to_w) * c.to_h * c.channels);
        for (std::size_t i = 0; i < out.pixels.size(); ++i) {
            ASSERT_EQ(out.pixels[i], 37 + 60 * (i % c.channels))
                << c.w << "x" << c.h << " -> " << c.to_w << "x" << c.to_h << " at " << i;
        }
    }
}

TEST(ResizeLanczos3, HalvingAStepMatchesHandComputedWeights) {
    // Twelve pixels, six dark then six bright, halved. The kernel is widened
    // by 2, so output pixel i (centre 2i + 1) weighs source pixel j with
    // lanczos3((j + 0.5 - (2i + 1)) / 2); taps beyond the edges are dropped.
    std::vector<std::uint8_t> src(12, 0);
    for (int j = 6; j < 12; ++j) src[j] = 255;
    Picture out = resize_lanczos3(row_picture(src), 6, 1);

    for (int i = 0; i < 6; ++i) {
        const double centre = 2.0 * i + 1.0;
        double sum = 0, bright = 0;
        for (int j = 0; j < 12; ++j) {
            double w = lanczos3((j + 0.5 - centre) / 2.0);
            sum += w;
            if (j >= 6) bright += w;
        }
        double want = std::clamp(255.0 * bright / sum, 0.0, 255.0);
        EXPECT_EQ(out.pixels[i], static_cast<int>(want + 0.5)) << "pixel " << i;
    }
    // The same numbers written out: ringing on both sides of the step is
    // clamped at 0 and 255.
    EXPECT_EQ(as_ints(out), (std::vector<int>{1, 0, 14, 241, 255, 254}));
}

TEST(ResizeLanczos3, KnownResults) {
    struct Case {
        std::vector<std::uint8_t> src;
        int to;
        std::vector<int> want;
    };
    const Case cases[] = {
        // Enlarging 3x puts every third output centre on a source centre,
        // where the kernel is 1 and all other taps sit on its zeros: pixels
        // 1, 4, 7 and 10 repeat the source exactly.
        {{10, 200, 30, 90}, 12, {0, 10, 74, 153, 200, 172, 91, 30, 28, 59, 90, 107}},
        // Shrinking a fine 0/255 stripe by 3 averages it towards the middle.
        {{0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255}, 4, {113, 131, 124, 142}},
    };
    for (const auto& c : cases) {
        Picture out = resize_lanczos3(row_picture(c.src), c.to, 1);
        EXPECT_EQ(as_ints(out), c.want);
    }
}

TEST(ResizeLanczos3, AxesAreSeparableAndChannelsIndependent) {
    // A picture whose rows are the step pattern and whose columns are flat:
    // shrinking it in both directions equals shrinking one row, on every row
    // and in every channel. The second channel holds the inverse picture,
    // whose ringing is clamped at the other ends.
    Picture p(12, 8, 2);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 12; ++x) {
            std::uint8_t v = x >= 6 ? 255 : 0;
            p.row(y)[x * 2] = v;
            p.row(y)[x * 2 + 1] = static_cast<std::uint8_t>(255 - v);
        }
    }
    Picture out = resize_lanczos3(p, 6, 3);
    const int want[] = {1, 0, 14, 241, 255, 254};
    const int inverse[] = {254, 255, 241, 14, 0, 1};
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 6; ++x) {
            EXPECT_EQ(out.row(y)[x * 2], want[x]);
            EXPECT_EQ(out.row(y)[x * 2 + 1], inverse[x]);
        }
    }
    // Transposed: the same step down the columns.
    Picture t(1, 12, 1);
    for (int y = 0; y < 12; ++y) t.row(y)[0] = y >= 6 ? 255 : 0;
    Picture tout = resize_lanczos3(t, 1, 6);
    EXPECT_EQ(as_ints(tout), (std::vector<int>{1, 0, 14, 241, 255, 254}));
}

TEST(ResizeLanczos3, SameSizeIsACopy) {
    Picture p(31, 17, 3);
    std::mt19937 rng(7);
    for (auto& v : p.pixels) v = static_cast<std::uint8_t>(rng());
    Picture out = resize_lanczos3(p, 31, 17);
    EXPECT_EQ(out.pixels, p.pixels);
}

TEST(ResizeLanczos3, SmoothGradientSurvivesAShrinkAndEnlarge) {
    // A gentle diagonal ramp: Lanczos3 reproduces it within a level or two,
    // both when shrinking by a fraction and when enlarging.
    auto ramp = [](int w, int h) {
        Picture p(w, h, 1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                p.row(y)[x] = static_cast<std::uint8_t>(std::lround(20.0 + 200.0 * (x + 0.5) / w * (y + 0.5) / h));
        return p;
    };
    for (auto [w, h, tw, th] : {std::array{300, 200, 117, 78}, std::array{60, 40, 150, 100}}) {
        Picture out = resize_lanczos3(ramp(w, h), tw, th);
        Picture want = ramp(tw, th);
        // Borders see dropped taps; compare the interior.
        for (int y = 4; y < th - 4; ++y)
            for (int x = 4; x < tw - 4; ++x)
                ASSERT_NEAR(out.row(y)[x], want.row(y)[x], 2) << w << "->" << tw << " at " << x << "," << y;
    }
}

TEST(ResizeLanczos3, BandsOnThreadsGiveTheSamePixels) {
    std::mt19937 rng(5);
    for (int channels : {1, 3, 4}) {
        Picture p(1203, 901, channels);
        for (auto& v : p.pixels) v = static_cast<std::uint8_t>(rng());
        for (auto [w, h] : {std::pair{300, 225}, std::pair{1500, 7}, std::pair{5, 1000}}) {
            const Picture one = resize_lanczos3(p, w, h, 1);
            for (unsigned threads : {0u, 2u, 3u, 8u}) {
                const Picture many = resize_lanczos3(p, w, h, threads);
                EXPECT_TRUE(many.pixels == one.pixels) << channels << " channels, " << w << "x" << h << ", " << threads;
            }
        }
    }
}

}  // namespace
}  // namespace tovik::image
