// The picture codecs behind compress.h: decoding JPEG, PNG and WebP, and
// encoding baseline JPEG. One implementation per platform: libjpeg-turbo,
// libpng and libwebp (codec_libjpeg.cpp); the Windows Imaging Component
// (codec_wic.cpp).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/compress.h"

namespace tovik::image::codec {

inline constexpr const char* kDecodePrefix = "图片解码失败: ";

inline Error decode_error(std::string_view what) { return make_error(std::string(kDecodePrefix).append(what)); }

inline std::string size_text(Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// Refuses pictures without pixels and those above kMaxPixels.
inline Result<void> check_pixel_limit(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return decode_error("picture has no pixels");
    if (width * height > kMaxPixels) {
        return decode_error("picture of " + std::to_string(width) + "x" + std::to_string(height) +
                            " pixels exceeds the limit of " + std::to_string(kMaxPixels / 1'000'000) +
                            " megapixels");
    }
    return {};
}

// The largest side a JPEG may have.
inline constexpr int kMaxJpegSide = 65500;

// As decode_picture, for one format each; failures carry kDecodePrefix.
// A big JPEG is decoded in `pieces` strips at once, with the same pixels:
// -1 chooses by the file's size and the cores, 1 never splits.
Result<DecodedPicture> decode_jpeg(std::span<const std::uint8_t> bytes, int fit_box, int pieces = -1);
// The strips alone, failing where decode_jpeg would decode in one piece.
Result<DecodedPicture> decode_jpeg_in_strips(std::span<const std::uint8_t> bytes, int fit_box, int pieces);
Result<DecodedPicture> decode_png(std::span<const std::uint8_t> bytes);
Result<DecodedPicture> decode_webp(std::span<const std::uint8_t> bytes);

// Encodes a checked 1- or 3-channel picture; the failure text has no prefix.
Result<std::vector<std::uint8_t>> encode_jpeg_pixels(const Picture& picture, int quality);

}  // namespace tovik::image::codec
