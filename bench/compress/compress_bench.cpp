// Times compress_image on picture files, the way the tool's handler calls it:
// Base64 text in, Base64 JPEG out.
//
//   tovik_bench_compress [--runs N] [--out FILE] [--breakdown] PICTURE
//
// Prints one line of key=value pairs: the median and fastest run in
// milliseconds, the sizes and the attempt chosen. --out writes the chosen
// JPEG; --breakdown also times decoding, the two resamplings and the first
// encoding on their own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/compress.h"
#include "image/resample.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovik::image::CompressionTrace;

double ms_since(Clock::time_point t) {
    // The double-based milliseconds keep fractions, so a run shorter than one millisecond does not
    // round down to 0.
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Joins three bytes into 24 bits and cuts them into four 6-bit indexes into the alphabet: "foo"
// becomes "Zm9v".
std::string to_base64(const std::vector<std::uint8_t>& b) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of three, as padding fills the last one: 4 bytes give (4 + 2) / 3
    // * 4 = 8 characters.
    out.reserve((b.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        std::uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    // One or two bytes are left over. For the single byte 0x66, v is 0x660000, the two indexes are
    // 25 and 32, and the result is "Zg==".
    if (std::size_t r = b.size() - i; r > 0) {
        std::uint32_t v = b[i] << 16 | (r == 2 ? b[i + 1] << 8 : 0);
        out += {a[v >> 18], a[(v >> 12) & 63], r == 2 ? a[(v >> 6) & 63] : '=', '='};
    }
    return out;
}

// Collects 6 bits per character and emits a byte whenever 8 or more are held. For "Zg==", 25 and
// 32 make 1632 in 12 bits; shifting right by 4 gives 102, the letter f, and the 4 spare bits are
// dropped at the "=".
std::vector<std::uint8_t> from_base64(const std::string& s) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        if (c == '=') break;
        // Bits already emitted stay in acc and move off its top with later shifts; the cast to 8
        // bits below ignores them.
        acc = acc << 6 | static_cast<std::uint32_t>(std::string_view(a).find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

// Takes a copy, so sorting leaves the caller's run order alone. An even count averages the two
// middle values: 4, 1, 3, 2 gives 2.5. The list must not be empty, which main ensures by making at
// least one run.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int usage() {
    std::fprintf(stderr, "usage: tovik_bench_compress [--runs N] [--out FILE] [--breakdown] PICTURE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::string out_path, in_path;
    bool breakdown = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            // atoi gives 0 for text that is no number, and max lifts that to 1, so the loop below
            // runs at least once and both median and min_element have a value to work on.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--out" && i + 1 < argc) {
            out_path = argv[++i];
        } else if (arg == "--breakdown") {
            breakdown = true;
        } else if (!arg.empty() && arg[0] != '-' && in_path.empty()) {
            // Only the first plain argument is taken as the picture. A second one, an unknown
            // option, or --runs or --out without a value after it ends in the usage text and
            // status 2.
            in_path = arg;
        } else {
            return usage();
        }
    }
    if (in_path.empty()) return usage();

    std::ifstream in(in_path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", in_path.c_str());
        return 1;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Encoded once, ahead of the loop, so the cost of making the input is in none of the measured
    // times.
    const std::string base64 = to_base64(bytes);

    std::vector<double> times;
    tovik::image::CompressedImage last;
    // Handed to each run and read after the loop, for the printed sizes and for the breakdown's
    // target dimensions.
    CompressionTrace trace;
    for (int r = 0; r < runs; ++r) {
        const auto t = Clock::now();
        auto result = tovik::image::compress_image(base64, &trace);
        // The time is taken before the result is checked or moved, so that work is not counted.
        times.push_back(ms_since(t));
        if (!result) {
            std::fprintf(stderr, "%s\n", result.error().c_str());
            return 1;
        }
        // Each run replaces the one before, so the sizes printed and the JPEG written by --out
        // come from the final run.
        last = std::move(*result);
    }

    std::printf("file=%s input_bytes=%zu declared=%dx%d decoded=%dx%d first=%dx%d second=%dx%d", in_path.c_str(),
                bytes.size(), trace.declared.width, trace.declared.height, trace.decoded.width, trace.decoded.height,
                trace.first.width, trace.first.height, trace.second.width, trace.second.height);
    // trace.chosen is an index into kAttempts, which gives the box and quality of the attempt that
    // was picked.
    std::printf(" attempts=%zu chosen_box=%d chosen_quality=%d jpeg_bytes=%llu saving=%.1f%%", trace.sizes.size(),
                tovik::image::kAttempts[trace.chosen].box, tovik::image::kAttempts[trace.chosen].quality,
                static_cast<unsigned long long>(last.size), last.saving_percent);
    std::printf(" runs=%d median_ms=%.1f min_ms=%.1f\n", runs, median(times),
                *std::min_element(times.begin(), times.end()));

    if (breakdown) {
        using namespace tovik::image;
        // Each step is timed once, whatever --runs says. Decoding starts from the raw bytes, so no
        // Base64 work is in these figures, unlike in the runs above.
        auto t = Clock::now();
        auto decoded = decode_picture(bytes, kFirstBox);
        const double decode_ms = ms_since(t);
        if (decoded) {
            t = Clock::now();
            // The target size comes from the trace of the full runs, so this step scales to the
            // dimensions they reported.
            Picture first = resize_lanczos3(decoded->picture, trace.first.width, trace.first.height);
            const double first_ms = ms_since(t);
            t = Clock::now();
            // Starts from the first resampled picture, not from the decoded one, so its cost
            // depends on the size of that first result.
            Picture second = resize_lanczos3(first, trace.second.width, trace.second.height);
            const double second_ms = ms_since(t);
            t = Clock::now();
            auto jpeg = encode_jpeg(first, kAttempts[0].quality);
            const double encode_ms = ms_since(t);
            std::printf("breakdown decode_ms=%.1f resize_first_ms=%.1f resize_second_ms=%.1f encode_first_ms=%.1f\n",
                        decode_ms, first_ms, second_ms, encode_ms);
        }
    }

    if (!out_path.empty()) {
        // last.data holds Base64 text, so it is turned back into bytes to give a JPEG file that
        // can be opened.
        const auto jpeg = from_base64(last.data);
        std::ofstream out(out_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        // A stream that failed to open stays in its failed state, so this check reports that case
        // too.
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", out_path.c_str());
            return 1;
        }
    }
    return 0;
}
