// Pictures in memory and the Lanczos3 resampler that resizes them.
#pragma once
#include <cstdint>
#include <vector>

namespace tovik::image {

// An 8-bit picture, rows top to bottom, samples interleaved: one byte per
// pixel for grey, three (R, G, B) for colour. Other channel counts are
// resampled too, but only 1 and 3 are encoded.
struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<std::uint8_t> pixels;  // width * height * channels bytes

    Picture() = default;
    Picture(int w, int h, int c)
        : width(w), height(h), channels(c),
          pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                 static_cast<std::size_t>(c)) {}

    std::uint8_t* row(int y) {
        return pixels.data() + static_cast<std::size_t>(y) * width * channels;
    }
    const std::uint8_t* row(int y) const {
        return pixels.data() + static_cast<std::size_t>(y) * width * channels;
    }
};

// The Lanczos kernel with three lobes: sinc(x) * sinc(x / 3) for |x| < 3,
// else 0, with sinc(x) = sin(pi x) / (pi x) and sinc(0) = 1.
double lanczos3(double x);

// Resizes `source` to exactly `width` x `height` (both at least 1) with a
// separable Lanczos3 filter, keeping its channel count. Pixel centres sit at
// (i + 0.5); when shrinking, the kernel is widened by the shrink factor so
// every source pixel contributes. Taps that fall outside the picture are
// dropped and the remaining weights renormalised to sum to one, so a flat
// picture stays flat. Results are rounded and clamped to 0..255.
// A big picture is resized in bands of rows on up to resize_threads()
// threads at once (half the cores, at most four), with the same result;
// `threads` > 0 sets the number of bands instead.
Picture resize_lanczos3(const Picture& source, int width, int height, unsigned threads = 0);
unsigned resize_threads();

}  // namespace tovik::image
