// The common PNG shapes decoded without libpng: 8-bit grey, grey+alpha,
// RGB, RGBA and palette pictures without interlacing, inflated in one call
// by libdeflate and unfiltered here. Gives the same pixels libpng gives with
// the transformations the general decoder asks for (alpha dropped, palette
// to RGB). Anything else, and any flaw at all (a bad checksum, a short or
// overlong stream, an unknown filter), is left to libpng, which then also
// words the error.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "image/resample.h"

namespace tovik::image {

// nullopt: not a shape this decoder takes, or not a flawless file.
// `max_pixels` bounds what it allocates.
std::optional<Picture> decode_png_direct(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

}  // namespace tovik::image
