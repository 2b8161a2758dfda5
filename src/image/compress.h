// Shrinking the user's attached images before they go to the agent: decode
// (JPEG, PNG, WebP), fit into a small box with Lanczos3, and re-encode as a
// JPEG of at most 120 KiB where falling qualities allow it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/resample.h"
#include "base/result.h"

namespace tovik::image {

// What `compress_image` hands back.
struct CompressedImage {
    std::string data;             // standard Base64 (with "=" padding) of the JPEG
    std::uint64_t size = 0;       // byte length of the JPEG
    double saving_percent = 0.0;  // (1 - size / decoded input length) x 100; may be negative
};

inline constexpr int kFirstBox = 768;
inline constexpr int kSecondBox = 640;
// A JPEG of exactly this many bytes is good enough.
inline constexpr std::uint64_t kSizeGoal = 120 * 1024;
// Pictures whose header declares more pixels than this are refused unread.
inline constexpr std::uint64_t kMaxPixels = 100'000'000;

struct Attempt {
    int box;      // kFirstBox or kSecondBox: which copy is encoded
    int quality;  // JPEG quality, 1..100
};

// Tried in this order; the first JPEG within kSizeGoal wins.
inline constexpr std::array<Attempt, 5> kAttempts{{
    {kFirstBox, 65},
    {kFirstBox, 55},
    {kFirstBox, 45},
    {kSecondBox, 50},
    {kSecondBox, 40},
}};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// Fits `size` into a `box` x `box` square, enlarging or shrinking: the ratio
// is the smaller of box / width and box / height (in double), each side is
// side x ratio rounded half away from zero, and at least 1.
Size fit_within(Size size, int box);

// Takes the picture as Base64 text, gives back the smallest fitting JPEG.
// Fails with "base64 解码失败: ...", "图片解码失败: ..." or
// "JPEG 编码失败: ...". Synchronous: runs on the calling thread.
struct CompressionTrace;
Result<CompressedImage> compress_image(std::string_view base64, CompressionTrace* trace = nullptr);

// ---------------------------------------------------------------------------
// The pieces `compress_image` is made of.

// What one call of `compress_image` did, for tests and benchmarks.
struct CompressionTrace {
    Size declared;                     // size stated in the picture's header
    Size decoded;                      // size the decoder produced (JPEGs may be decoded smaller)
    Size first;                        // first copy (kFirstBox)
    Size second;                       // second copy (kSecondBox)
    std::vector<std::uint64_t> sizes;  // JPEG size of every attempt made, in order
    std::size_t chosen = 0;            // index into kAttempts of the JPEG returned
};

enum class Format { Unknown, Jpeg, Png, WebP, Gif, Bmp };

// Recognises the format from the first bytes (at most 16 are looked at).
Format sniff_format(std::span<const std::uint8_t> bytes);

struct DecodedPicture {
    Picture picture;  // 8-bit grey (1 channel) or RGB (3 channels), alpha dropped
    Size declared;    // the header's size, which the fitted sizes are computed from
};

// Decodes a JPEG, PNG or WebP picture. With `fit_box` > 0 the caller means
// to fit the picture into that box, and a JPEG may then be decoded at a
// reduced DCT scale, never below twice the fitted size on either side.
// Fails with "图片解码失败: ...", also for pictures above kMaxPixels.
Result<DecodedPicture> decode_picture(std::span<const std::uint8_t> bytes, int fit_box = 0);

// The general PNG decoder alone (libpng), which decode_picture falls back
// to for the shapes its direct decoder (image/png_direct.h) leaves.
Result<DecodedPicture> decode_png_with_libpng(std::span<const std::uint8_t> bytes);

// Encodes an 8-bit grey or RGB picture (an alpha channel, if any, is
// dropped) as a baseline JPEG with optimised Huffman tables. Fails with
// "JPEG 编码失败: ...".
Result<std::vector<std::uint8_t>> encode_jpeg(const Picture& picture, int quality);

// Runs the attempts of kAttempts in order through `encode` and picks the
// result: the first JPEG within kSizeGoal, else the smallest (the earliest
// of equal sizes). An encoding failure ends the run with its error.
struct ChosenJpeg {
    std::vector<std::uint8_t> bytes;
    std::size_t attempt = 0;           // index into kAttempts
    std::vector<std::uint64_t> sizes;  // size of every attempt made
};
using AttemptEncoder = std::function<Result<std::vector<std::uint8_t>>(const Attempt&)>;
Result<ChosenJpeg> choose_jpeg(const AttemptEncoder& encode);

}  // namespace tovik::image
