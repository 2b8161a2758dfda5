/*
 * Builds PNG files in memory with libpng's writer and checks the direct decoder against the libpng
 * one on the same bytes. Shape describes a file, write_png turns it into bytes, and each test
 * hands bytes to decode_png_direct, decode_png_with_libpng and decode_picture. libpng's answer is
 * the reference, so no expected pixels are stored here. The direct decoder must match it on the
 * shapes it takes and refuse other shapes, damaged files and pictures over the limit, while
 * decode_picture must agree with libpng in all of these cases.
 */
#include "image/png_direct.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <random>
#include <vector>

#include "image/compress.h"

namespace tovik::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The tables below fill this by position, so a new field belongs at the end. A field left out
// keeps its default: {"grey", PNG_COLOR_TYPE_GRAY} means 8 bits, all filters, no interlacing and
// no tRNS.
struct Shape {
    const char* what;
    int colour;
    int depth = 8;
    int filters = PNG_ALL_FILTERS;  // what the writer may choose per row
    int interlace = PNG_INTERLACE_NONE;
    std::size_t idat_size = 8192;  // the writer's chunk size: several IDATs
    bool trns = false;
};

// libpng's write callback. The io pointer is the Bytes given to png_set_write_fn, which must
// outlive the writing calls.
void append(png_structp png, png_bytep data, std::size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

int samples_of(int colour) {
    switch (colour) {
        case PNG_COLOR_TYPE_GRAY: return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGBA: return 4;
        default: return 1;  // palette indices
    }
}

// A picture with smooth runs, edges and noise, so that every filter has
// something to do; palette pictures use 200 of their 256 entries.
Bytes write_png(const Shape& s, int w, int h) {
    std::mt19937 rng(42);
    const int samples = samples_of(s.colour);
    // Rounded up to whole bytes for depths below 8: 40 pixels of 1-bit grey take (40 + 7) / 8 = 5
    // bytes.
    const std::size_t stride = (static_cast<std::size_t>(w) * samples * s.depth + 7) / 8;
    Bytes data(stride * h);
    for (int y = 0; y < h; ++y)
        for (std::size_t i = 0; i < stride; ++i) {
            const unsigned smooth = static_cast<unsigned>(i * 3 + y * 5);
            // Noise fills blocks 11 bytes wide and 7 rows high, one in three along a row: in row
            // 0, bytes 0 to 10 are noise, 11 to 32 a ramp, and 33 to 43 noise again.
            const unsigned v = (y / 7 + i / 11) % 3 == 0 ? static_cast<unsigned>(rng()) : smooth;
            data[y * stride + i] = static_cast<std::uint8_t>(s.colour == PNG_COLOR_TYPE_PALETTE ? v % 200 : v);
        }
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // An error in libpng's later calls jumps back here, this time with a non-zero result, and the
    // test is marked as failed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "writing the PNG fixture failed";
        return {};
    }
    png_set_write_fn(png, &out, append, nullptr);
    png_set_IHDR(png, info, w, h, s.depth, s.colour, s.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, 0, s.filters);
    png_set_compression_buffer_size(png, s.idat_size);
    const int entries = std::min(256, 1 << s.depth);
    std::vector<png_color> palette(entries);
    std::vector<png_byte> alpha(entries);
    for (int i = 0; i < entries; ++i) {
        // The three channels differ, so swapped ones would show: entry 40 is (40, 215, 24), as 40
        // * 7 = 280 wraps to 24.
        palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 7)};
        alpha[i] = static_cast<png_byte>(i);
    }
    if (s.colour == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), entries);
    if (s.trns && s.colour == PNG_COLOR_TYPE_PALETTE) png_set_tRNS(png, info, alpha.data(), entries, nullptr);
    if (s.trns && s.colour == PNG_COLOR_TYPE_RGB) {
        png_color_16 key{0, 10, 20, 30, 0};
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    // Adam7 takes seven passes, and the whole picture is handed over in each one; libpng picks out
    // the pixels that belong to the pass.
    const int passes = s.interlace == PNG_INTERLACE_NONE ? 1 : png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < h; ++y) png_write_row(png, data.data() + stride * y);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

TEST(PngDirect, GivesLibpngsPixels) {
    const Shape shapes[] = {
        {"grey", PNG_COLOR_TYPE_GRAY},
        {"grey+alpha", PNG_COLOR_TYPE_GRAY_ALPHA},
        {"rgb", PNG_COLOR_TYPE_RGB},
        {"rgb with a colour key", PNG_COLOR_TYPE_RGB, 8, PNG_ALL_FILTERS, PNG_INTERLACE_NONE, 8192, true},
        {"rgba", PNG_COLOR_TYPE_RGBA},
        {"palette", PNG_COLOR_TYPE_PALETTE},
        {"palette with tRNS", PNG_COLOR_TYPE_PALETTE, 8, PNG_ALL_FILTERS, PNG_INTERLACE_NONE, 8192, true},
        {"rgb, sub only", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_SUB},
        {"rgb, up only", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_UP},
        {"rgb, average only", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_AVG},
        {"rgb, paeth only", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_PAETH},
        {"rgba, paeth only", PNG_COLOR_TYPE_RGBA, 8, PNG_FILTER_PAETH},
        {"grey, average only", PNG_COLOR_TYPE_GRAY, 8, PNG_FILTER_AVG},
        {"rgb in one IDAT", PNG_COLOR_TYPE_RGB, 8, PNG_ALL_FILTERS, PNG_INTERLACE_NONE, 1 << 24},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.what);
        // The small sizes reach the filters' edge cases: a picture 1 pixel wide has no left
        // neighbour in any row, and one of a single row has nothing above it. Filters count such
        // neighbours as zero.
        for (auto [w, h] : {std::pair{97, 61}, std::pair{1, 5}, std::pair{300, 1}}) {
            const Bytes png = write_png(s, w, h);
            auto direct = decode_png_direct(png, kMaxPixels);
            auto general = decode_png_with_libpng(png);
            ASSERT_TRUE(general.ok()) << general.error();
            ASSERT_TRUE(direct.has_value()) << w << "x" << h;
            EXPECT_EQ(direct->width, general->picture.width);
            EXPECT_EQ(direct->height, general->picture.height);
            EXPECT_EQ(direct->channels, general->picture.channels);
            EXPECT_TRUE(direct->pixels == general->picture.pixels) << w << "x" << h;
            // And decode_picture hands out the same.
            auto picked = decode_picture(png);
            ASSERT_TRUE(picked.ok());
            EXPECT_TRUE(picked->picture.pixels == general->picture.pixels);
            EXPECT_EQ(picked->declared, (Size{w, h}));
        }
    }
}

TEST(PngDirect, LeavesOtherShapesToLibpng) {
    const Shape shapes[] = {
        {"16-bit rgb", PNG_COLOR_TYPE_RGB, 16},
        {"1-bit grey", PNG_COLOR_TYPE_GRAY, 1},
        {"4-bit palette", PNG_COLOR_TYPE_PALETTE, 4},
        {"interlaced rgb", PNG_COLOR_TYPE_RGB, 8, PNG_ALL_FILTERS, PNG_INTERLACE_ADAM7},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.what);
        const Bytes png = write_png(s, 40, 30);
        EXPECT_FALSE(decode_png_direct(png, kMaxPixels).has_value());
        auto general = decode_png_with_libpng(png);
        auto picked = decode_picture(png);
        ASSERT_TRUE(general.ok() && picked.ok());
        EXPECT_TRUE(picked->picture.pixels == general->picture.pixels);
    }
}

TEST(PngDirect, FlawsGoToLibpngWhichJudgesThem) {
    const Bytes good = write_png({"rgb", PNG_COLOR_TYPE_RGB}, 64, 64);
    // Offsets: the signature (8), IHDR (25), then the first IDAT's length,
    // type and data.
    const std::size_t idat = 8 + 25;
    struct Case {
        const char* what;
        Bytes bytes;
    };
    auto flip = [&](std::size_t at) {
        Bytes b = good;
        b[at] ^= 0x40;
        return b;
    };
    auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
    // Offset 29 is the first byte of IHDR's checksum (signature 8, length and type 8, data 13),
    // and idat + 8 + 40 lies 40 bytes into the compressed data. Twelve bytes keep the signature
    // and IHDR's length field.
    const Case cases[] = {
        {"IHDR checksum", flip(8 + 8 + 13)},
        {"image data byte", flip(idat + 8 + 40)},
        {"cut inside the image data", cut(good.size() / 2)},
        {"cut after the signature", cut(12)},
        {"pixels above the limit", good},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 64 x 64 is 4096 pixels, so a limit of 4095 is one too few. It goes to the direct decoder
        // alone; the two calls below are not given it.
        const std::uint64_t limit = std::string_view(c.what) == "pixels above the limit" ? 64 * 64 - 1 : kMaxPixels;
        EXPECT_FALSE(decode_png_direct(c.bytes, limit).has_value());
        // Whatever libpng makes of it is what decode_picture reports.
        auto general = decode_png_with_libpng(c.bytes);
        auto picked = decode_picture(c.bytes);
        ASSERT_EQ(general.ok(), picked.ok());
        if (general.ok()) EXPECT_TRUE(picked->picture.pixels == general->picture.pixels);
        else EXPECT_EQ(picked.error(), general.error());
    }
}

}  // namespace
}  // namespace tovik::image
