// Splitting a JPEG into strips must never change a pixel: every case here
// decodes one file in one piece and in strips and compares the bytes.
#include "image/jpeg_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <jpeglib.h>

#include "image/codec.h"

namespace tovik::image {
namespace {

struct EncodeOptions {
    int h = 2, v = 2;  // the first component's sampling factors
    bool grey = false;
    bool optimize = false;
    bool progressive = false;
    int restart_rows = 0;
    int quality = 92;
};

// A noisy picture over soft gradients, like a photo from a small sensor.
Picture noisy_picture(int w, int h, int channels, unsigned seed) {
    Picture p(w, h, channels);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 40.0);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = p.row(y);
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < channels; ++c) {
                const double base = 128 + 90 * std::sin((x * (c + 1) + y * 2) / 97.0);
                const double v = base + noise(rng);
                row[x * channels + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return p;
}

std::vector<std::uint8_t> encode(const Picture& p, const EncodeOptions& o) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(p.width);
    cinfo.image_height = static_cast<JDIMENSION>(p.height);
    cinfo.input_components = p.channels;
    cinfo.in_color_space = p.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, o.quality, TRUE);
    if (p.channels == 3) {
        cinfo.comp_info[0].h_samp_factor = o.h;
        cinfo.comp_info[0].v_samp_factor = o.v;
    }
    cinfo.optimize_coding = o.optimize ? TRUE : FALSE;
    cinfo.restart_in_rows = o.restart_rows;
    if (o.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(p.row(static_cast<int>(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<std::uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    jpeg_destroy_compress(&cinfo);
    return out;
}

// With `split`, the strips must have been decoded, not the whole file.
void expect_same_pixels(const std::vector<std::uint8_t>& file, int fit_box, int pieces, bool split = false) {
    auto whole = codec::decode_jpeg(file, fit_box, 1);
    auto strips = split ? codec::decode_jpeg_in_strips(file, fit_box, pieces) : codec::decode_jpeg(file, fit_box, pieces);
    ASSERT_EQ(static_cast<bool>(whole), static_cast<bool>(strips));
    if (!whole) {
        EXPECT_EQ(whole.error(), strips.error());
        return;
    }
    EXPECT_EQ(whole->picture.width, strips->picture.width);
    EXPECT_EQ(whole->picture.height, strips->picture.height);
    EXPECT_EQ(whole->picture.channels, strips->picture.channels);
    EXPECT_TRUE(whole->picture.pixels == strips->picture.pixels) << "pieces " << pieces << ", box " << fit_box;
}

TEST(JpegSplit, StripsGiveThePixelsOfOneDecode) {
    struct Case {
        const char* name;
        int w, h;
        EncodeOptions o;
    };
    const Case cases[] = {
        {"4:2:0", 1001, 757, {}},
        {"4:2:2", 999, 640, {.h = 2, .v = 1}},
        {"4:4:0", 640, 999, {.h = 1, .v = 2}},
        {"4:4:4", 803, 611, {.h = 1, .v = 1}},
        {"grey", 777, 555, {.grey = true}},
        {"optimised tables", 1001, 757, {.optimize = true}},
        {"optimised 4:4:4, quality 60", 900, 700, {.h = 1, .v = 1, .optimize = true, .quality = 60}},
        {"a 4:1:1 corner case of sampling", 1200, 300, {.h = 4, .v = 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = encode(noisy_picture(c.w, c.h, c.o.grey ? 1 : 3, 7), c.o);
        for (int pieces : {2, 3, 8}) {
            ASSERT_TRUE(jpeg_split::split(file, pieces).has_value()) << "pieces " << pieces;
            for (int box : {0, 200, 400}) expect_same_pixels(file, box, pieces, true);
        }
    }
}

// The data is cut into pieces at byte positions; some cut falls between
// an 0xFF and its stuffed zero byte, or just after the pair.
TEST(JpegSplit, EveryWayOfCuttingTheDataGivesThePixels) {
    const auto file = encode(noisy_picture(640, 2400, 3, 21), {.quality = 97});
    const auto whole = codec::decode_jpeg(file, 0, 1);
    ASSERT_TRUE(whole);
    for (int pieces = 2; pieces <= 36; ++pieces) {
        auto strips = codec::decode_jpeg_in_strips(file, 0, pieces);
        ASSERT_TRUE(strips) << "pieces " << pieces;
        EXPECT_TRUE(whole->picture.pixels == strips->picture.pixels) << "pieces " << pieces;
    }
}

// Taken apart in pieces, the data comes out as taken in one go, wherever
// the cuts fall: between an 0xFF and its zero byte, just after the pair,
// inside a run of fill bytes before the end marker.
TEST(JpegSplit, StuffedBytesComeOutWhereverThePiecesAreCut) {
    const std::vector<std::uint8_t> file = {0x11, 0xFF, 0x00, 0x22, 0xFF, 0x00, 0xFF, 0x00, 0x33, 0x44,
                                            0xFF, 0x00, 0x55, 0xFF, 0xFF, 0xD9};
    const std::vector<std::uint8_t> want = {0x11, 0xFF, 0x22, 0xFF, 0xFF, 0x33, 0x44, 0xFF, 0x55};
    for (int pieces = 1; pieces <= static_cast<int>(file.size()); ++pieces) {
        auto got = jpeg_split::unstuffed_data(file, 0, pieces);
        ASSERT_TRUE(got) << "pieces " << pieces;
        EXPECT_EQ(*got, want) << "pieces " << pieces;
    }
    // No end marker, or another marker first: nothing.
    for (const std::vector<std::uint8_t>& bad : {std::vector<std::uint8_t>{0x11, 0xFF, 0x00, 0x22},
                                                 std::vector<std::uint8_t>{0x11, 0xFF, 0xD0, 0x22, 0xFF, 0xD9}}) {
        for (int pieces : {1, 2, 3}) EXPECT_FALSE(jpeg_split::unstuffed_data(bad, 0, pieces));
    }
}

TEST(JpegSplit, FilesItDoesNotHandleAreLeftWhole) {
    struct Case {
        const char* name;
        EncodeOptions o;
    };
    const Case cases[] = {
        {"restart markers", {.restart_rows = 2}},
        {"progressive", {.progressive = true}},
    };
    const Picture p = noisy_picture(640, 480, 3, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = encode(p, c.o);
        EXPECT_FALSE(jpeg_split::split(file, 4).has_value());
        expect_same_pixels(file, 0, 4);
    }
    // Too small to split into the pieces asked for.
    EXPECT_FALSE(jpeg_split::split(encode(noisy_picture(64, 48, 3, 1), {}), 4).has_value());
}

// Damaged data: either no split, or the same outcome as one decode.
TEST(JpegSplit, DamagedFilesDecodeAsTheyWouldInOnePiece) {
    const auto good = encode(noisy_picture(800, 600, 3, 11), {});
    std::mt19937 rng(5);
    struct Damage {
        const char* name;
        std::vector<std::uint8_t> file;
    };
    std::vector<Damage> cases;
    {
        auto cut = std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 6 / 10));
        cut.push_back(0xFF);
        cut.push_back(0xD9);
        cases.push_back({"cut short, with an end marker", cut});
        cut.resize(cut.size() - 2);
        cases.push_back({"cut short", cut});
    }
    for (int i = 0; i < 12; ++i) {
        auto f = good;
        const std::size_t at = good.size() / 4 + rng() % (good.size() / 2);
        f[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        cases.push_back({"one bit flipped", f});
    }
    {
        auto f = good;
        f.insert(f.begin() + static_cast<std::ptrdiff_t>(good.size() / 2), {0xFF, 0xD0});
        cases.push_back({"a stray restart marker", f});
    }
    {
        auto f = good;
        f.insert(f.end() - 2, 2000, 0x00);
        cases.push_back({"junk after the last block", f});
    }
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        expect_same_pixels(d.file, 0, 4);
        expect_same_pixels(d.file, 300, 3);
    }
}

}  // namespace
}  // namespace tovik::image
