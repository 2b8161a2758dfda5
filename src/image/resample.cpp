#include "image/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace tovik::image {
namespace {

constexpr double kLobes = 3.0;

// Weights of every output position along one axis.
struct Taps {
    std::vector<int> first;      // first source index per output position
    std::vector<int> count;      // number of taps per output position
    std::vector<float> weights;  // `stride` weights per output position
    int stride = 0;
};

Taps make_taps(int in, int out) {
    const double scale = static_cast<double>(in) / out;
    const double widen = std::max(scale, 1.0);
    const double support = kLobes * widen;
    Taps t;
    t.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
    t.first.resize(out);
    t.count.resize(out);
    t.weights.assign(static_cast<std::size_t>(out) * t.stride, 0.0f);
    std::vector<double> w(t.stride);
    for (int i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale;
        int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        int hi = std::min(in, static_cast<int>(std::ceil(centre + support)));
        hi = std::min(hi, lo + t.stride);
        double sum = 0.0;
        int n = 0;
        for (int j = lo; j < hi; ++j) {
            double v = lanczos3((j + 0.5 - centre) / widen);
            w[n++] = v;
            sum += v;
        }
        // Drop zero taps at both ends so the inner loops stay short.
        int a = 0, b = n;
        while (a < b && std::fabs(w[a]) < 1e-9) ++a;
        while (b > a && std::fabs(w[b - 1]) < 1e-9) --b;
        if (a == b || sum == 0.0) {
            // Cannot happen for a sane kernel; fall back to the nearest pixel.
            int j = std::clamp(static_cast<int>(centre), 0, in - 1);
            t.first[i] = j;
            t.count[i] = 1;
            t.weights[static_cast<std::size_t>(i) * t.stride] = 1.0f;
            continue;
        }
        t.first[i] = lo + a;
        t.count[i] = b - a;
        float* dst = &t.weights[static_cast<std::size_t>(i) * t.stride];
        for (int k = a; k < b; ++k) dst[k - a] = static_cast<float>(w[k] / sum);
    }
    return t;
}

inline std::uint8_t to_byte(float v) {
    if (!(v > 0.0f)) return 0;  // also catches NaN
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v + 0.5f);
}

// acc[x] += w * src[x] for n samples. Written in fixed blocks so that the
// compiler turns the body into vector code even at -O2.
inline void accumulate_row(float* acc, const std::uint8_t* src, float w, std::size_t n) {
    constexpr std::size_t kBlock = 16;
    std::size_t x = 0;
    for (; x + kBlock <= n; x += kBlock) {
        float* a = acc + x;
        const std::uint8_t* s = src + x;
        for (std::size_t k = 0; k < kBlock; ++k) a[k] += w * static_cast<float>(s[k]);
    }
    for (; x < n; ++x) acc[x] += w * static_cast<float>(src[x]);
}

inline void copy_row(float* acc, const std::uint8_t* src, float w, std::size_t n) {
    constexpr std::size_t kBlock = 16;
    std::size_t x = 0;
    for (; x + kBlock <= n; x += kBlock) {
        float* a = acc + x;
        const std::uint8_t* s = src + x;
        for (std::size_t k = 0; k < kBlock; ++k) a[k] = w * static_cast<float>(s[k]);
    }
    for (; x < n; ++x) acc[x] = w * static_cast<float>(src[x]);
}

template <int C>
void horizontal(const float* row, std::uint8_t* out, const Taps& t, int out_w) {
    for (int x = 0; x < out_w; ++x) {
        const float* w = &t.weights[static_cast<std::size_t>(x) * t.stride];
        const float* s = row + static_cast<std::size_t>(t.first[x]) * C;
        const int n = t.count[x];
        float acc[C] = {};
        for (int k = 0; k < n; ++k) {
            for (int c = 0; c < C; ++c) acc[c] += w[k] * s[k * C + c];
        }
        for (int c = 0; c < C; ++c) out[static_cast<std::size_t>(x) * C + c] = to_byte(acc[c]);
    }
}

void horizontal_any(const float* row, std::uint8_t* out, const Taps& t, int out_w, int channels) {
    for (int x = 0; x < out_w; ++x) {
        const float* w = &t.weights[static_cast<std::size_t>(x) * t.stride];
        const float* s = row + static_cast<std::size_t>(t.first[x]) * channels;
        const int n = t.count[x];
        for (int c = 0; c < channels; ++c) {
            float acc = 0.0f;
            for (int k = 0; k < n; ++k) acc += w[k] * s[k * channels + c];
            out[static_cast<std::size_t>(x) * channels + c] = to_byte(acc);
        }
    }
}

}  // namespace

double lanczos3(double x) {
    x = std::fabs(x);
    if (x >= kLobes) return 0.0;
    if (x < 1e-12) return 1.0;
    const double px = std::numbers::pi * x;
    return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

Picture resize_lanczos3(const Picture& source, int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (source.width == width && source.height == height) return source;
    const int channels = source.channels;
    Picture out(width, height, channels);
    if (source.width <= 0 || source.height <= 0 || channels <= 0) return out;

    const Taps tx = make_taps(source.width, width);
    const Taps ty = make_taps(source.height, height);
    const std::size_t in_row = static_cast<std::size_t>(source.width) * channels;

    // Vertical pass first, one output row at a time into a float row of the
    // source's width, then the horizontal pass from that row. The only extra
    // memory is one row, whatever the picture's size.
    std::vector<float> row(in_row);
    for (int y = 0; y < height; ++y) {
        const float* w = &ty.weights[static_cast<std::size_t>(y) * ty.stride];
        const int first = ty.first[y];
        const int n = ty.count[y];
        copy_row(row.data(), source.row(first), w[0], in_row);
        for (int k = 1; k < n; ++k) accumulate_row(row.data(), source.row(first + k), w[k], in_row);

        std::uint8_t* dst = out.row(y);
        switch (channels) {
            case 1: horizontal<1>(row.data(), dst, tx, width); break;
            case 3: horizontal<3>(row.data(), dst, tx, width); break;
            case 4: horizontal<4>(row.data(), dst, tx, width); break;
            default: horizontal_any(row.data(), dst, tx, width, channels); break;
        }
    }
    return out;
}

}  // namespace tovik::image
