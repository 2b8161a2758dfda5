#include "image/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <thread>

#include "platform/cpu.h"
#include "util/parallel.h"

// SSE2 is part of every x86-64 processor; elsewhere the plain loops serve.
// Building with -DTOVIK_RESAMPLE_SSE2=0 forces the plain loops.
#ifndef TOVIK_RESAMPLE_SSE2
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#define TOVIK_RESAMPLE_SSE2 1
#else
#define TOVIK_RESAMPLE_SSE2 0
#endif
#endif
#if TOVIK_RESAMPLE_SSE2
#include <emmintrin.h>
#endif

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
    // Room for every tap, rounded up to whole groups of four (see horizontal).
    t.stride = (static_cast<int>(std::ceil(support)) * 2 + 1 + 3) / 4 * 4;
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

// ---------------------------------------------------------------------------
// Vertical pass: row[x] = sum over k of w[k] * rows[k][x], for n samples.

void vertical_plain(float* row, const std::uint8_t* const* rows, const float* w, int taps, std::size_t x,
                    std::size_t n) {
    for (; x < n; ++x) {
        float acc = 0.0f;
        for (int k = 0; k < taps; ++k) acc += w[k] * static_cast<float>(rows[k][x]);
        row[x] = acc;
    }
}

#if TOVIK_RESAMPLE_SSE2
void vertical(float* row, const std::uint8_t* const* rows, const float* w, int taps, std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    std::size_t x = 0;
    // Sixteen samples at a time, all taps accumulated in registers.
    for (; x + 16 <= n; x += 16) {
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int k = 0; k < taps; ++k) {
            const __m128 wk = _mm_set1_ps(w[k]);
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
            const __m128i lo = _mm_unpacklo_epi8(b, zero);
            const __m128i hi = _mm_unpackhi_epi8(b, zero);
            a0 = _mm_add_ps(a0, _mm_mul_ps(wk, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero))));
            a1 = _mm_add_ps(a1, _mm_mul_ps(wk, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero))));
            a2 = _mm_add_ps(a2, _mm_mul_ps(wk, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero))));
            a3 = _mm_add_ps(a3, _mm_mul_ps(wk, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero))));
        }
        _mm_storeu_ps(row + x, a0);
        _mm_storeu_ps(row + x + 4, a1);
        _mm_storeu_ps(row + x + 8, a2);
        _mm_storeu_ps(row + x + 12, a3);
    }
    vertical_plain(row, rows, w, taps, x, n);
}
#else
void vertical(float* row, const std::uint8_t* const* rows, const float* w, int taps, std::size_t n) {
    vertical_plain(row, rows, w, taps, 0, n);
}
#endif

// ---------------------------------------------------------------------------
// Horizontal pass from the float row into output bytes. The row carries
// kRowPadding zeroed floats after its samples and every tap list is padded
// with zero weights to a multiple of four, so the vector loops may read a
// little past the last tap.

constexpr std::size_t kRowPadding = 4;

void horizontal_plain(const float* row, std::uint8_t* out, const Taps& t, int out_w, int channels) {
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

#if TOVIK_RESAMPLE_SSE2
// Grey: four taps at a time, then a horizontal sum.
void horizontal_grey(const float* row, std::uint8_t* out, const Taps& t, int out_w) {
    for (int x = 0; x < out_w; ++x) {
        const float* w = &t.weights[static_cast<std::size_t>(x) * t.stride];
        const float* s = row + t.first[x];
        const int n = t.count[x];
        __m128 acc = _mm_setzero_ps();
        for (int k = 0; k < n; k += 4) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(w + k), _mm_loadu_ps(s + k)));
        acc = _mm_add_ps(acc, _mm_movehl_ps(acc, acc));
        acc = _mm_add_ss(acc, _mm_shuffle_ps(acc, acc, 1));
        out[x] = to_byte(_mm_cvtss_f32(acc));
    }
}

// Three or four channels: one pixel per vector (for RGB the fourth lane
// holds the next pixel's red, which is computed and dropped).
template <int C>
void horizontal_pixels(const float* row, std::uint8_t* out, const Taps& t, int out_w) {
    for (int x = 0; x < out_w; ++x) {
        const float* w = &t.weights[static_cast<std::size_t>(x) * t.stride];
        const float* s = row + static_cast<std::size_t>(t.first[x]) * C;
        const int n = t.count[x];
        __m128 acc = _mm_setzero_ps();
        for (int k = 0; k < n; ++k) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(s + k * C)));
        alignas(16) float v[4];
        _mm_store_ps(v, acc);
        for (int c = 0; c < C; ++c) out[static_cast<std::size_t>(x) * C + c] = to_byte(v[c]);
    }
}

void horizontal(const float* row, std::uint8_t* out, const Taps& t, int out_w, int channels) {
    switch (channels) {
        case 1: horizontal_grey(row, out, t, out_w); break;
        case 3: horizontal_pixels<3>(row, out, t, out_w); break;
        case 4: horizontal_pixels<4>(row, out, t, out_w); break;
        default: horizontal_plain(row, out, t, out_w, channels); break;
    }
}
#else
void horizontal(const float* row, std::uint8_t* out, const Taps& t, int out_w, int channels) {
    horizontal_plain(row, out, t, out_w, channels);
}
#endif

}  // namespace

unsigned resize_threads() {
    const unsigned n = platform::usable_cores();
    return std::clamp(n / 2, 1u, 4u);
}

double lanczos3(double x) {
    x = std::fabs(x);
    if (x >= kLobes) return 0.0;
    if (x < 1e-12) return 1.0;
    const double px = std::numbers::pi * x;
    return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

Picture resize_lanczos3(const Picture& source, int width, int height, unsigned wanted_threads) {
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
    // memory is one row per band, whatever the picture's size.
    auto band = [&](int from, int to, float* row, const std::uint8_t** rows) {
        for (int y = from; y < to; ++y) {
            const int n = ty.count[y];
            for (int k = 0; k < n; ++k) rows[k] = source.row(ty.first[y] + k);
            vertical(row, rows, &ty.weights[static_cast<std::size_t>(y) * ty.stride], n, in_row);
            horizontal(row, out.row(y), tx, width, channels);
        }
    };
    // Output rows are independent of each other: a big picture is split
    // into bands of rows, each on a thread of its own. The pixels are the
    // same either way.
    const double work = static_cast<double>(in_row) * height * ty.stride;
    const unsigned automatic = work < 4e6 ? 1u : resize_threads();
    const unsigned threads =
        std::min({wanted_threads > 0 ? wanted_threads : automatic, static_cast<unsigned>(height), 8u});
    std::vector<std::vector<float>> row_buffers(threads, std::vector<float>(in_row + kRowPadding, 0.0f));
    std::vector<std::vector<const std::uint8_t*>> row_lists(threads,
                                                            std::vector<const std::uint8_t*>(ty.stride));
    auto bounds = [&](unsigned i) { return static_cast<int>(static_cast<long long>(height) * i / threads); };
    run_parallel(static_cast<int>(threads), [&](int i) {
        const auto k = static_cast<unsigned>(i);
        band(bounds(k), bounds(k + 1), row_buffers[k].data(), row_lists[k].data());
    });
    return out;
}

}  // namespace tovik::image
