/*
 * Tests the image shrinking in image/compress.h with pictures built in memory, so no sample files
 * are needed. Fixture makers turn a raw Picture into PNG, JPEG or WebP bytes, or patch headers to
 * claim false sizes. Most end-to-end tests pass such bytes to compress_ok, which encodes them as
 * Base64, runs compress_image with a trace, decodes the result again and checks size, saving and
 * trace against each other. Tests of failing input call compress_image directly and match the
 * prefix of the error, since that tells which stage refused. The remaining tests drive fit_within,
 * choose_jpeg, decode_picture, sniff_format and encode_jpeg alone. The tests share no mutable
 * state and can run in any order.
 */
#include "image/compress.h"

#include <gtest/gtest.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace tovik::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Fixtures, made in memory.

std::string to_base64(const Bytes& b) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // i outlives the loop because the code after it needs to know where the last whole group of
    // three bytes ended.
    std::size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        std::uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    // One or two bytes are left over. For "AB" (0x41, 0x42) v is 0x414200, whose 6-bit groups 16,
    // 20 and 8 give "QUI" and then one "=". With a single byte the third character becomes "="
    // too. The unused low bits stay zero, which strict decoding demands.
    if (std::size_t r = b.size() - i; r > 0) {
        std::uint32_t v = b[i] << 16 | (r == 2 ? b[i + 1] << 8 : 0);
        out += {a[v >> 18], a[(v >> 12) & 63], r == 2 ? a[(v >> 6) & 63] : '=', '='};
    }
    return out;
}

// Lenient counterpart of to_base64: it stops at the first "=" and checks neither length nor
// leftover bits. Apart from "=", the text may hold only characters of the alphabet, because the
// value of a character is its distance from the start of that string.
Bytes from_base64(const std::string& s) {
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        if (c == '=') break;
        const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Old bits simply fall off the top of acc. At most 12 of its bits are still needed at any
        // moment, and the cast to a byte below cuts away those already written out.
        acc = acc << 6 | static_cast<std::uint32_t>(std::strchr(a, c) - a);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

// A smooth colour picture: JPEG keeps it small at any size we use.
Picture gradient(int w, int h, int channels = 3) {
    Picture p(w, h, channels);
    // Scaling by w and h spreads the same ramp over any size: up to 199 across, up to 49 down,
    // plus 60 per channel. Channel 0 therefore peaks at 248, while channels 1 and 2 can pass 255
    // and wrap round.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                p.row(y)[x * channels + c] = static_cast<std::uint8_t>((x * 200 / w + y * 50 / h + c * 60) % 256);
    return p;
}

// Random samples are about the worst case for JPEG, which is how tests get past kSizeGoal. A fixed
// seed gives the same picture on each run, as the standard defines the output of mt19937 exactly.
Picture noise(int w, int h, std::uint32_t seed) {
    Picture p(w, h, 3);
    std::mt19937 rng(seed);
    for (auto& v : p.pixels) v = static_cast<std::uint8_t>(rng());
    return p;
}

// Raw description of a PNG for write_png, needed for shapes a Picture is not used for here:
// palettes, 1-bit and 16-bit samples. height must be above zero, because write_png divides by it
// to find the row length.
struct PngFixture {
    int width = 0, height = 0;
    int colour = PNG_COLOR_TYPE_RGB;
    int depth = 8;
    Bytes data;  // packed rows, 16-bit samples big-endian
    std::vector<png_color> palette;
    // Alpha of the palette entries, in palette order. Left empty, no tRNS chunk is written.
    Bytes trns;
};

// Write callback for libpng. The io pointer is the Bytes object that write_png registered with
// png_set_write_fn, so that vector must outlive the writing.
void png_append(png_structp png, png_bytep data, std::size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

Bytes write_png(const PngFixture& s) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this point, so it has to be set before the calls
    // below that may fail. After such a jump the test is marked as failed and the caller gets
    // empty bytes.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "writing the PNG fixture failed";
        return {};
    }
    png_set_write_fn(png, &out, png_append, nullptr);
    png_set_IHDR(png, info, s.width, s.height, s.depth, s.colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty())
        png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
    // The null last argument is the transparent colour for grey and RGB pictures, so this fixture
    // supports tRNS for palettes only.
    if (!s.trns.empty())
        png_set_tRNS(png, info, s.trns.data(), static_cast<int>(s.trns.size()), nullptr);
    // Writes the chunks that come before the pixels, so the header, palette and transparency must
    // have been set by now.
    png_write_info(png, info);
    // The row length follows from the data, which spares a calculation per depth: the 40x30 1-bit
    // fixture has 150 bytes, so 5 per row, and the 16-bit one has 2400, so 80 per row.
    const std::size_t stride = s.data.size() / s.height;
    for (int y = 0; y < s.height; ++y) png_write_row(png, s.data.data() + stride * y);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Covers 8-bit pictures of one to four channels; the channel count picks the colour type. The
// pixels are handed over as they are, so rows must follow each other without padding.
Bytes png_of(const Picture& p) {
    PngFixture s;
    s.width = p.width;
    s.height = p.height;
    s.colour = p.channels == 1 ? PNG_COLOR_TYPE_GRAY
             : p.channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
             : p.channels == 3 ? PNG_COLOR_TYPE_RGB
                               : PNG_COLOR_TYPE_RGBA;
    s.data = p.pixels;
    return write_png(s);
}

Bytes jpeg_of(const Picture& p, int quality = 90) {
    auto j = encode_jpeg(p, quality);
    // A non-fatal check, because ASSERT_* only works in functions returning void. On failure the
    // caller carries on with empty bytes. The message is evaluated only when the check fails, so
    // error() is not asked of a good result.
    EXPECT_TRUE(j.ok()) << j.error();
    return j.ok() ? *j : Bytes{};
}

Bytes webp_of(const Picture& p, bool lossless) {
    WebPConfig config;
    WebPPicture pic;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&pic)) return {};
    config.lossless = lossless ? 1 : 0;
    config.quality = 90;
    config.exact = 1;  // keep the colour under transparent pixels
    // Lossless encoding works on ARGB samples, lossy on YUV. This has to be chosen before the
    // import below, which converts the pixels into the selected form.
    pic.use_argb = lossless ? 1 : 0;
    pic.width = p.width;
    pic.height = p.height;
    // The last argument is the row length in bytes. Only four-channel pictures carry alpha into
    // the file; the other branch expects exactly three channels.
    const int ok = p.channels == 4 ? WebPPictureImportRGBA(&pic, p.pixels.data(), p.width * 4)
                                   : WebPPictureImportRGB(&pic, p.pixels.data(), p.width * 3);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    Bytes b;
    // The bytes are copied out here because WebPMemoryWriterClear below frees the writer's buffer.
    // A failed import or encoding leaves b empty, which the next check reports.
    if (ok && WebPEncode(&config, &pic)) b.assign(writer.mem, writer.mem + writer.size);
    EXPECT_FALSE(b.empty()) << "encoding the WebP fixture failed";
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&pic);
    return b;
}

// A PNG holding only a signature, an IHDR of the given size and IEND.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
    Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // PNG stores its integers with the most significant byte first.
    auto be32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    };
    auto chunk = [&](const char* type, const Bytes& data) {
        be32(static_cast<std::uint32_t>(data.size()));
        // The checksum of a PNG chunk covers its type and data but not its length, so the start is
        // noted after the length has been written.
        const std::size_t start = b.size();
        b.insert(b.end(), type, type + 4);
        b.insert(b.end(), data.begin(), data.end());
        be32(static_cast<std::uint32_t>(crc32(0, b.data() + start, static_cast<uInt>(b.size() - start))));
    };
    Bytes ihdr;
    for (std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
    // The rest of the IHDR: 8 bits per sample, colour type 2 (RGB), then the standard compression
    // and filter methods and no interlacing.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk("IHDR", ihdr);
    // A few bytes of compressed data, so that the header is followed by what
    // a reader expects; far too little for the picture.
    Bytes zeros(64, 0), idat(128);
    // compress reads n as the room available and overwrites it with the length produced. Only 64
    // bytes are packed, whereas a 2000x1500 RGB picture needs 1500 rows of 6001 bytes, so decoding
    // must run out of data.
    uLongf n = idat.size();
    compress(idat.data(), &n, zeros.data(), zeros.size());
    idat.resize(n);
    chunk("IDAT", idat);
    chunk("IEND", {});
    return b;
}

// A real small JPEG whose frame header claims another size.
Bytes jpeg_claiming(std::uint16_t w, std::uint16_t h) {
    Bytes b = jpeg_of(gradient(16, 16));
    // Starts behind the two-byte start marker and looks for the baseline frame header, FF C0.
    // After the marker come two length bytes and one precision byte, so the height sits at +5 and
    // the width at +7, high byte first. The loop bound keeps i + 8 inside the data.
    for (std::size_t i = 2; i + 9 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] == 0xC0) {
            b[i + 5] = static_cast<std::uint8_t>(h >> 8);
            b[i + 6] = static_cast<std::uint8_t>(h);
            b[i + 7] = static_cast<std::uint8_t>(w >> 8);
            b[i + 8] = static_cast<std::uint8_t>(w);
            return b;
        }
    }
    ADD_FAILURE() << "no SOF0 marker";
    return b;
}

// A lossy WebP whose VP8 frame header claims the largest size WebP allows.
Bytes webp_claiming_largest() {
    Bytes b = webp_of(gradient(16, 16), false);
    // RIFF header (12) + "VP8 " chunk header (8) + frame tag (3) + start code (3).
    const std::size_t at = 26;
    // 0x9D is the first byte of the VP8 start code. Finding it at offset 23 confirms that the file
    // has the simple layout the offsets above assume, before anything is overwritten.
    EXPECT_EQ(b[at - 3], 0x9D);
    // Each side is a little-endian field whose low 14 bits hold the size, so FF 3F reads as 0x3FFF
    // = 16383. The two scaling bits above it stay zero.
    b[at] = 0xFF;
    b[at + 1] = 0x3F;
    b[at + 2] = 0xFF;
    b[at + 3] = 0x3F;
    return b;
}

// Decodes at full size, since no fit box is passed; the dimensions can therefore be compared
// exactly. On failure it records the error and returns an empty Picture, so check the size before
// reading pixels.
Picture decode_or_fail(const Bytes& b) {
    auto d = decode_picture(b);
    EXPECT_TRUE(d.ok()) << d.error();
    return d.ok() ? std::move(d->picture) : Picture();
}

// Searching backwards from position 0 can only match at the very start, so the rest of the string
// is not scanned.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// ---------------------------------------------------------------------------

TEST(FitWithin, RoundsEachSideHalfAwayFromZero) {
    struct Case {
        Size in;
        int box;
        Size want;
    };
    const Case cases[] = {
        {{2000, 1000}, 768, {768, 384}},
        {{768, 384}, 640, {640, 320}},
        {{700, 700}, 640, {640, 640}},
        {{500, 400}, 640, {640, 512}},   // enlarges
        {{640, 640}, 640, {640, 640}},
        {{300, 200}, 640, {640, 427}},   // 426.67
        {{1536, 1535}, 768, {768, 768}}, // 767.5 rounds up
        {{1538, 1535}, 768, {768, 767}}, // 766.50195
        {{4000, 3000}, 768, {768, 576}},
        {{10000, 1}, 768, {768, 1}},     // 0.0768 is raised to 1
        {{1, 3000}, 640, {1, 640}},
        {{3, 2}, 768, {768, 512}},
    };
    for (const auto& c : cases) {
        // Size has no output operator, so the message spells out both sizes itself.
        Size got = fit_within(c.in, c.box);
        EXPECT_EQ(got, c.want) << c.in.width << "x" << c.in.height << " in " << c.box << " gave " << got.width
                               << "x" << got.height;
    }
}

TEST(ChooseJpeg, AttemptsRunInOrderAndStopAtTheGoal) {
    // Repeats the table from the header on purpose: changing an attempt there must be a deliberate
    // change here too. The cases below also depend on the goal of 122880 bytes.
    const Attempt want_order[] = {{768, 65}, {768, 55}, {768, 45}, {640, 50}, {640, 40}};
    ASSERT_EQ(kAttempts.size(), std::size(want_order));
    for (std::size_t i = 0; i < kAttempts.size(); ++i) {
        EXPECT_EQ(kAttempts[i].box, want_order[i].box);
        EXPECT_EQ(kAttempts[i].quality, want_order[i].quality);
    }
    EXPECT_EQ(kSizeGoal, 122880u);

    struct Case {
        std::vector<std::size_t> sizes;  // what each attempt produces
        std::size_t calls;               // attempts made
        std::size_t chosen;
    };
    // The 1s stand for attempts that must not happen: a run that failed to stop at the goal would
    // pick one of those tiny results. In the second case 200000 and 130000 are too big and 122880
    // is accepted, hence three calls and index 2.
    const Case cases[] = {
        {{100000, 1, 1, 1, 1}, 1, 0},
        {{200000, 130000, 122880, 1, 1}, 3, 2},               // exactly the goal is good enough
        {{200000, 190000, 180000, 170000, 122881}, 5, 4},     // one byte over: smallest
        {{200000, 150000, 150000, 160000, 150000}, 5, 1},     // ties keep the earliest
        {{130000, 125000, 123000, 140000, 124000}, 5, 2},
        {{130000, 125000, 123000, 122000, 124000}, 4, 3},
        {{123000, 125000, 130000, 140000, 150000}, 5, 0},
    };
    for (const auto& c : cases) {
        std::vector<Attempt> seen;
        auto got = choose_jpeg([&](const Attempt& a) -> Result<Bytes> {
            seen.push_back(a);
            // The length comes from the table and the fill byte is the number of the call, counted
            // from 1. That lets the checks below tell apart two results of equal length.
            return Bytes(c.sizes[seen.size() - 1], static_cast<std::uint8_t>(seen.size()));
        });
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(seen.size(), c.calls);
        // Comparing the quality is enough to identify an attempt, because the five qualities are
        // all different.
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].quality, kAttempts[i].quality);
        EXPECT_EQ(got->attempt, c.chosen);
        EXPECT_EQ(got->bytes.size(), c.sizes[c.chosen]);
        EXPECT_EQ(got->bytes.front(), c.chosen + 1);  // the bytes of that attempt, not a copy of another
        EXPECT_EQ(got->sizes, std::vector<std::uint64_t>(c.sizes.begin(), c.sizes.begin() + c.calls));
    }
}

// The first JPEG is over the goal, so a second attempt is needed, and that one fails. The error
// must come through unchanged, with no third call and without falling back on the first JPEG.
TEST(ChooseJpeg, AnEncodingFailureEndsTheRun) {
    int calls = 0;
    auto got = choose_jpeg([&](const Attempt&) -> Result<Bytes> {
        if (++calls == 2) return make_error("JPEG 编码失败: broken");
        return Bytes(200000);
    });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "JPEG 编码失败: broken");
    EXPECT_EQ(calls, 2);
}

// Compresses the fixture and checks the promises every result keeps: valid
// Base64 of a JPEG of `size` bytes, the stated saving, and the trace agreeing
// with what was chosen.
struct Outcome {
    CompressedImage image;
    CompressionTrace trace;
    // Has no pixels if compressing or decoding failed, so tests assert its width or channels
    // before they look into a row.
    Picture jpeg;  // the returned JPEG, decoded
};

// Uses EXPECT_* throughout because it returns a value. After a failed compression the Outcome
// comes back with an empty image and JPEG.
Outcome compress_ok(const Bytes& input) {
    Outcome o;
    auto r = compress_image(to_base64(input), &o.trace);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return o;
    o.image = *r;
    Bytes jpeg = from_base64(o.image.data);
    // from_base64 tolerates sloppy text, so the strictness is checked by encoding again: only
    // canonical Base64 with correct padding gives the identical string.
    EXPECT_EQ(to_base64(jpeg), o.image.data);
    EXPECT_EQ(jpeg.size(), o.image.size);
    EXPECT_EQ(sniff_format(jpeg), Format::Jpeg);
    EXPECT_DOUBLE_EQ(o.image.saving_percent,
                     (1.0 - static_cast<double>(o.image.size) / static_cast<double>(input.size())) * 100.0);
    EXPECT_FALSE(o.trace.sizes.empty());
    // Keeps the index below from reaching into an empty vector when the check above has failed.
    if (!o.trace.sizes.empty()) {
        EXPECT_EQ(o.trace.sizes[o.trace.chosen], o.image.size);
    }
    o.jpeg = decode_or_fail(jpeg);
    // The box of the chosen attempt tells which copy was encoded, and the JPEG must have precisely
    // that copy's size.
    const Size copy = kAttempts[o.trace.chosen].box == kFirstBox ? o.trace.first : o.trace.second;
    EXPECT_EQ(o.jpeg.width, copy.width);
    EXPECT_EQ(o.jpeg.height, copy.height);
    return o;
}

TEST(CompressImage, CopiesHaveTheFittedSizes) {
    struct Case {
        const char* what;
        Bytes input;
        Size first, second;
    };
    // The first copy only ever shrinks, while the second is always fitted to 640, even upwards:
    // 300x200 stays as it is in the first and becomes 640x427 in the second. For 1x3000 the ratio
    // is 0.256, and the width of 0.256 is raised to 1.
    const Case cases[] = {
        {"300x200 png kept, second enlarged", png_of(gradient(300, 200)), {300, 200}, {640, 427}},
        {"2000x1000 png", png_of(gradient(2000, 1000)), {768, 384}, {640, 320}},
        {"700x700 png", png_of(gradient(700, 700)), {700, 700}, {640, 640}},
        {"500x400 png", png_of(gradient(500, 400)), {500, 400}, {640, 512}},
        {"768x768 png", png_of(gradient(768, 768)), {768, 768}, {640, 640}},
        {"640x640 png", png_of(gradient(640, 640)), {640, 640}, {640, 640}},
        {"1x3000 grey png", png_of(gradient(1, 3000, 1)), {1, 768}, {1, 640}},
        {"3200x2400 jpeg", jpeg_of(gradient(3200, 2400)), {768, 576}, {640, 480}},
        {"1000x800 webp", webp_of(gradient(1000, 800), false), {768, 614}, {640, 512}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = compress_ok(c.input);
        EXPECT_EQ(o.trace.first, c.first);
        EXPECT_EQ(o.trace.second, c.second);
        // Smooth pictures fit the goal at once: one attempt, the first copy.
        EXPECT_EQ(o.trace.sizes.size(), 1u);
        EXPECT_EQ(o.trace.chosen, 0u);
        EXPECT_EQ(o.jpeg.width, c.first.width);
        EXPECT_EQ(o.jpeg.height, c.first.height);
    }
}

TEST(CompressImage, KeepsThePictureRecognisable) {
    // Left half red, right half blue; the JPEG of the fitted copy keeps both.
    Picture p(1200, 600, 3);
    for (int y = 0; y < 600; ++y)
        for (int x = 0; x < 1200; ++x) {
            std::uint8_t* px = p.row(y) + x * 3;
            px[0] = x < 600 ? 220 : 20;
            px[1] = 30;
            px[2] = x < 600 ? 20 : 220;
        }
    Outcome o = compress_ok(png_of(p));
    // These must be fatal: the pixel reads below would leave the picture if it were smaller.
    ASSERT_EQ(o.jpeg.width, 768);
    ASSERT_EQ(o.jpeg.height, 384);
    // The colours meet at x = 384 in the fitted copy (600 x 0.64). Columns 100 and 660 lie more
    // than 270 pixels from that edge, out of reach of the blur that resampling and JPEG cause
    // around it.
    const std::uint8_t* left = o.jpeg.row(192) + 100 * 3;
    const std::uint8_t* right = o.jpeg.row(192) + 660 * 3;
    EXPECT_NEAR(left[0], 220, 8);
    EXPECT_NEAR(left[2], 20, 8);
    EXPECT_NEAR(right[0], 20, 8);
    EXPECT_NEAR(right[2], 220, 8);
}

TEST(CompressImage, NoisyPicturesWalkDownTheAttempts) {
    // 1536x1536 of noise: the three 768 attempts are too big, 640 at
    // quality 50 fits.
    Outcome large = compress_ok(jpeg_of(noise(1536, 1536, 42), 95));
    EXPECT_GT(large.trace.sizes.size(), 1u);
    // Everything before the last attempt must have missed the goal, otherwise the run should have
    // ended sooner. Together with the two checks that follow, this pins the rule that the first
    // fitting JPEG wins.
    for (std::size_t i = 0; i + 1 < large.trace.sizes.size(); ++i) EXPECT_GT(large.trace.sizes[i], kSizeGoal);
    EXPECT_LE(large.image.size, kSizeGoal);
    EXPECT_EQ(large.trace.chosen, large.trace.sizes.size() - 1);
    EXPECT_EQ(large.trace.first, (Size{768, 768}));

    // 640x640 of noise: nothing reaches the goal; the smallest of all five
    // comes back, which need not be the last.
    Outcome none = compress_ok(png_of(noise(640, 640, 7)));
    ASSERT_EQ(none.trace.sizes.size(), kAttempts.size());
    for (auto s : none.trace.sizes) EXPECT_GT(s, kSizeGoal);
    EXPECT_EQ(none.image.size, *std::min_element(none.trace.sizes.begin(), none.trace.sizes.end()));
    // Holds whichever attempt was smallest: 640x640 is not enlarged for the first box and fits the
    // second exactly, so both copies have this size.
    EXPECT_EQ(none.jpeg.width, 640);
    EXPECT_EQ(none.jpeg.height, 640);
}

TEST(CompressImage, AlphaIsDroppedWithoutBlending) {
    struct Case {
        const char* what;
        Bytes input;
        int channels;            // of the JPEG
        std::uint8_t stored[3];  // colour (or grey) stored under full transparency
    };
    // Alpha is 0 throughout, so blending over any background would replace the colour completely.
    // Finding 200, 40, 90 in the JPEG shows that alpha was ignored rather than applied.
    Picture rgba(64, 48, 4);
    for (std::size_t i = 0; i < rgba.pixels.size(); i += 4) {
        rgba.pixels[i] = 200;
        rgba.pixels[i + 1] = 40;
        rgba.pixels[i + 2] = 90;
        rgba.pixels[i + 3] = 0;
    }
    Picture grey_alpha(64, 48, 2);
    for (std::size_t i = 0; i < grey_alpha.pixels.size(); i += 2) {
        grey_alpha.pixels[i] = 77;
        grey_alpha.pixels[i + 1] = 0;
    }
    PngFixture palette;
    palette.width = 64;
    palette.height = 48;
    palette.colour = PNG_COLOR_TYPE_PALETTE;
    palette.palette = {{10, 20, 30}, {30, 160, 250}};
    palette.trns = {255, 0};  // entry 1 is fully transparent
    // One byte per pixel, each selecting entry 1, the transparent one.
    palette.data.assign(64 * 48, 1);

    const Case cases[] = {
        {"rgba png", png_of(rgba), 3, {200, 40, 90}},
        {"grey+alpha png", png_of(grey_alpha), 1, {77}},
        {"palette png with tRNS", write_png(palette), 3, {30, 160, 250}},
        {"lossless rgba webp", webp_of(rgba, true), 3, {200, 40, 90}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = compress_ok(c.input);
        ASSERT_EQ(o.jpeg.channels, c.channels);
        ASSERT_EQ(o.jpeg.width, 64);
        // The middle pixel of the 64x48 picture. The picture is smaller than the first box, so it
        // was not resampled and only JPEG loss has to be tolerated.
        const std::uint8_t* px = o.jpeg.row(24) + 32 * c.channels;
        for (int k = 0; k < c.channels; ++k) EXPECT_NEAR(px[k], c.stored[k], 4) << "channel " << k;
    }
}

TEST(CompressImage, GreyStaysGrey) {
    PngFixture grey16;
    grey16.width = 40;
    grey16.height = 30;
    grey16.colour = PNG_COLOR_TYPE_GRAY;
    grey16.depth = 16;
    for (int i = 0; i < 40 * 30; ++i) grey16.data.insert(grey16.data.end(), {0x9A, 0x40});  // 39488 of 65535
    PngFixture grey1;
    grey1.width = 40;
    grey1.height = 30;
    grey1.colour = PNG_COLOR_TYPE_GRAY;
    grey1.depth = 1;
    grey1.data.assign(5 * 30, 0xFF);  // all white, 8 pixels a byte

    struct Case {
        const char* what;
        Bytes input;
        // Expected 8-bit sample. The 16-bit value scales to 39488 / 257 = 153.65, so 154, and a
        // 1-bit sample of 1 must be stretched to 255 instead of staying 1.
        int value;
    };
    Picture flat(40, 30, 1);
    std::fill(flat.pixels.begin(), flat.pixels.end(), 90);
    const Case cases[] = {
        {"8-bit grey png", png_of(flat), 90},
        {"16-bit grey png", write_png(grey16), 154},
        {"1-bit grey png", write_png(grey1), 255},
        {"grey jpeg", jpeg_of(flat), 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = compress_ok(c.input);
        ASSERT_EQ(o.jpeg.channels, 1);
        EXPECT_NEAR(o.jpeg.row(15)[20], c.value, 2);
    }
}

TEST(CompressImage, WebPLossyAndLossless) {
    for (bool lossless : {false, true}) {
        SCOPED_TRACE(lossless ? "lossless" : "lossy");
        Outcome o = compress_ok(webp_of(gradient(900, 300), lossless));
        // The size comes from the file's header. The fitted height follows from it: 300 x 768 /
        // 900 = 256.
        EXPECT_EQ(o.trace.declared, (Size{900, 300}));
        EXPECT_EQ(o.jpeg.width, 768);
        EXPECT_EQ(o.jpeg.height, 256);
        EXPECT_EQ(o.jpeg.channels, 3);
    }
}

// It is the byte count that grows, not the picture: a flat 32x32 PNG is tiny, while a JPEG carries
// its tables and headers regardless. If 100 bytes became 400, the saving would be (1 - 4) x 100 =
// -300.
TEST(CompressImage, SmallIconGrowsAndReportsANegativeSaving) {
    Picture icon(32, 32, 3);
    std::fill(icon.pixels.begin(), icon.pixels.end(), 128);
    Bytes png = png_of(icon);
    Outcome o = compress_ok(png);
    EXPECT_GT(o.image.size, png.size());
    EXPECT_LT(o.image.saving_percent, 0.0);
    EXPECT_EQ(o.trace.sizes.size(), 1u);
}

TEST(CompressImage, CmykJpegComesOutAsRgb) {
    // Adobe-style CMYK (inverted: 255 is no ink). Top half no ink, bottom
    // half full black.
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error handler must be in place before jpeg_create_compress, which may already report
    // errors through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    // With a null buffer and zero length the library allocates the memory itself; the caller has
    // to release it with free once the bytes are copied.
    jpeg_mem_dest(&c, &buf, &len);
    c.image_width = 32;
    c.image_height = 32;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    // Derives its defaults from the input colour space, so in_color_space has to be set first. For
    // CMYK it also turns on the Adobe marker.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row(32 * 4);
    // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
    while (c.next_scanline < 32) {
        std::fill(row.begin(), row.end(), c.next_scanline < 16 ? 255 : 0);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes cmyk(buf, buf + len);
    std::free(buf);

    Outcome o = compress_ok(cmyk);
    ASSERT_EQ(o.jpeg.channels, 3);
    for (int k = 0; k < 3; ++k) {
        // Row 4 lies in the half without ink and must be nearly white; row 28 has full ink and
        // must be nearly black. Mistaking the inverted convention would swap the two.
        EXPECT_GT(o.jpeg.row(4)[16 * 3 + k], 245);
        EXPECT_LT(o.jpeg.row(28)[16 * 3 + k], 10);
    }
}

TEST(CompressImage, AcceptsEveryPaddingLength) {
    // Trailing bytes after a PNG's end are ignored, so the same picture can
    // be sent with 0, 1 or 2 padding characters. The saving is computed from
    // the decoded length, which shows it came out exact.
    const Bytes png = png_of(gradient(8, 8));
    // Three consecutive lengths cover each remainder of a division by 3, whatever the size of the
    // PNG, and so each padding length.
    for (std::size_t extra = 0; extra < 3; ++extra) {
        Bytes b = png;
        b.resize(png.size() + extra, 0xAB);
        const std::string text = to_base64(b);
        SCOPED_TRACE(text.substr(text.size() - 4));
        Outcome o = compress_ok(b);
        EXPECT_EQ(o.jpeg.width, 8);
    }
}

TEST(CompressImage, RefusesTextThatIsNotStrictBase64) {
    const std::string good = to_base64(png_of(gradient(8, 8)));
    // The unaltered text has to pass first; only then do the refusals below prove that the
    // alteration was the cause.
    ASSERT_TRUE(compress_image(good).ok());
    // On the padding bits: "QR==" holds the values 16 and 17, binary 010000 010001. The first
    // eight bits make one byte and the remaining four are 0001, where strict Base64 demands zeros.
    const std::string cases[] = {
        "data:image/png;base64," + good,
        good.substr(0, 40) + "\n" + good.substr(40),
        good.substr(0, 40) + "\r\n" + good.substr(40),
        good.substr(0, 40) + "\n\n\n\n" + good.substr(40),  // length still a multiple of 4
        " " + good,
        good + "\n",
        "QUJD-_==",      // URL-safe alphabet
        "QUJ",           // length not a multiple of 4
        "QUI",           // unpadded
        "QR==",          // padding bits not zero ("QQ==" is canonical)
        "QUJ=",          // padding bits not zero ("QUI=" is canonical)
        "QUI=",          // valid Base64 of "AB", which then fails to decode
        "QU=D",          // padding in the middle
        "====",
        "Q===",
    };
    for (const auto& text : cases) {
        auto r = compress_image(text);
        ASSERT_FALSE(r.ok()) << text.substr(0, 30);
        // "QUI=" alone passes the Base64 stage, so its error must come from the picture decoder
        // instead.
        const char* want = text == "QUI=" ? "图片解码失败: " : "base64 解码失败: ";
        EXPECT_TRUE(starts_with(r.error(), want)) << text.substr(0, 30) << " -> " << r.error();
    }
}

// A big text is decoded in bands side by side; the fault named is still
// the first one in the text.
TEST(CompressImage, BigTextNamesItsFirstBadCharacter) {
    // 12 MiB, a multiple of 4, so the length is valid and only the planted characters can be at
    // fault.
    const std::size_t size = 12u << 20;
    struct Case {
        std::size_t first, second;
    };
    // The pairs place the first fault near the start, in the middle and late in the text. Two
    // different bad characters are used, so the message shows which was reported, and the offset
    // must count from the start of the whole text, not of a band.
    for (const Case c : {Case{1000, 11u << 20}, Case{7u << 20, 10u << 20}, Case{(9u << 20) + 1, size - 8}}) {
        std::string text(size, 'A');
        text[c.second] = '#';
        text[c.first] = '!';
        auto r = compress_image(text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "base64 解码失败: invalid character '!' at offset " + std::to_string(c.first));
    }
}

TEST(CompressImage, DamagedOrForeignPicturesFailToDecode) {
    const Bytes jpeg = jpeg_of(gradient(200, 150));
    const Bytes png = png_of(gradient(200, 150));
    const Bytes webp = webp_of(gradient(200, 150), false);

    Bytes png_bad_crc = png;
    // XOR with a non-zero value is certain to change the byte.
    png_bad_crc[png.size() / 2] ^= 0x55;  // inside IDAT
    // Enough of a signature to be recognised as JPEG, so the failure must come from the JPEG
    // decoder and not from the format check.
    Bytes jpeg_garbage = {0xFF, 0xD8, 0xFF, 0xE0};
    jpeg_garbage.resize(400, 0x5A);
    Bytes random(500);
    std::mt19937 rng(3);
    for (auto& v : random) v = static_cast<std::uint8_t>(rng());

    struct Case {
        const char* what;
        Bytes input;
    };
    // GIF and BMP are recognised by sniff_format but are still refused. Empty input is valid
    // Base64 of no bytes, so it too must fail at the picture stage.
    const Case cases[] = {
        {"truncated jpeg", Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2))},
        {"jpeg signature then garbage", jpeg_garbage},
        {"png with a damaged IDAT", png_bad_crc},
        {"truncated png", Bytes(png.begin(), png.begin() + static_cast<long>(png.size() / 2))},
        {"png signature only", Bytes(png.begin(), png.begin() + 8)},
        {"truncated webp", Bytes(webp.begin(), webp.begin() + static_cast<long>(webp.size() / 2))},
        {"gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'}},
        {"bmp", Bytes{'B', 'M', 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0}},
        {"random bytes", random},
        {"nothing", Bytes{}},
    };
    for (const auto& c : cases) {
        auto r = compress_image(to_base64(c.input));
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_TRUE(starts_with(r.error(), "图片解码失败: ")) << c.what << " -> " << r.error();
        // The prefix alone is not enough; a reason has to follow it.
        EXPECT_GT(r.error().size(), std::string("图片解码失败: ").size()) << c.what;
    }
}

TEST(CompressImage, JpegWithoutItsEndMarkerStillDecodes) {
    Bytes jpeg = jpeg_of(gradient(200, 150));
    // Makes sure that the two bytes cut off next really are the end marker FF D9. Unlike the file
    // cut in half in the test above, this one has lost no picture data.
    ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    ASSERT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    jpeg.resize(jpeg.size() - 2);
    Outcome o = compress_ok(jpeg);
    EXPECT_EQ(o.jpeg.width, 200);
}

TEST(CompressImage, HugeDeclaredSizesAreRefusedUnread) {
    struct Case {
        const char* what;
        Bytes input;
    };
    // The limit is 100,000,000 pixels: 20000x20000 declares four times that, 16383x16383 about 268
    // million, and 10001x10000 is just over it with 100,010,000.
    const Case cases[] = {
        {"png 20000x20000", png_header_only(20000, 20000)},
        {"jpeg 20000x20000", jpeg_claiming(20000, 20000)},
        {"webp 16383x16383", webp_claiming_largest()},
        {"png 10001x10000", png_header_only(10001, 10000)},
    };
    for (const auto& c : cases) {
        auto r = compress_image(to_base64(c.input));
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_TRUE(starts_with(r.error(), "图片解码失败: ")) << c.what;
        // These files lack the data for their claimed size and would fail anyway. Only the word
        // "megapixels" shows that the size check refused them.
        EXPECT_NE(r.error().find("megapixels"), std::string::npos) << c.what << " -> " << r.error();
    }
    // Within the limit, the same header is read on and fails for lack of data.
    auto r = compress_image(to_base64(png_header_only(2000, 1500)));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts_with(r.error(), "图片解码失败: ")) << r.error();
    EXPECT_EQ(r.error().find("megapixels"), std::string::npos) << r.error();
}

TEST(DecodePicture, JpegIsDecodedSmallerOnlyDownToTwiceTheFittedSize) {
    struct Case {
        Size source;
        int box;
        Size decoded;
    };
    // Worked through for 3200x2400: the fitted size is 768x576, so neither side may drop below
    // 1536x1152. Half scale gives 1600x1200 and passes. For 12800x300 the floor is 1536x36, and
    // 1/8 gives 1600 by 37.5, rounded up to 38.
    const Case cases[] = {
        {{3200, 2400}, 768, {1600, 1200}},  // 1/4 would give 800x600 < 1536x1152
        {{12800, 300}, 768, {1600, 38}},    // fitted 768x18: 1/8 leaves 1600x38
        {{1000, 800}, 768, {1000, 800}},    // even 1/2 would be too small
        {{600, 400}, 768, {600, 400}},      // nothing to fit
        {{3200, 2400}, 0, {3200, 2400}},    // no box: full size
    };
    for (const auto& c : cases) {
        Bytes jpeg = jpeg_of(gradient(c.source.width, c.source.height, 1), 80);
        auto d = decode_picture(jpeg, c.box);
        ASSERT_TRUE(d.ok()) << d.error();
        // The declared size stays that of the header even when fewer pixels were decoded, because
        // the fitted sizes are computed from it.
        EXPECT_EQ(d->declared, c.source);
        EXPECT_EQ(d->picture.width, c.decoded.width) << c.source.width;
        EXPECT_EQ(d->picture.height, c.decoded.height) << c.source.width;
        EXPECT_EQ(d->picture.channels, 1);
    }
}

TEST(SniffFormat, LooksAtTheFirstBytesOnly) {
    struct Case {
        Bytes head;
        Format want;
    };
    // Pins how much of a signature is needed: two JPEG bytes are too few, while "BM" is enough.
    // RIFF is shared with other formats, so the "WEBP" at offset 8 decides. The short and empty
    // heads also require the length to be checked before reading.
    const Case cases[] = {
        {{0xFF, 0xD8, 0xFF, 0xDB}, Format::Jpeg},
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, Format::Png},
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, Format::WebP},
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, Format::Unknown},
        {{'G', 'I', 'F', '8', '7', 'a'}, Format::Gif},
        {{'B', 'M'}, Format::Bmp},
        {{0xFF, 0xD8}, Format::Unknown},
        {{}, Format::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_format(c.head), c.want);
}

TEST(EncodeJpeg, RefusesWhatItCannotEncode) {
    struct Case {
        const char* what;
        Picture picture;
        int quality;
    };
    // One step outside the quality range 1..100 at either end, then a picture without pixels and a
    // channel count that is neither grey nor RGB, with or without alpha.
    const Case cases[] = {
        {"quality 0", gradient(8, 8), 0},
        {"quality 101", gradient(8, 8), 101},
        {"no pixels", Picture(0, 0, 3), 50},
        {"five channels", Picture(4, 4, 5), 50},
    };
    for (const auto& c : cases) {
        auto r = encode_jpeg(c.picture, c.quality);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_TRUE(starts_with(r.error(), "JPEG 编码失败: ")) << c.what << " -> " << r.error();
    }
    // Alpha is dropped, not refused.
    auto r = encode_jpeg(Picture(4, 4, 4), 50);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(decode_or_fail(*r).channels, 3);
    // Falling quality gives smaller files for the same picture.
    const Picture p = noise(128, 128, 5);
    // The order of kAttempts counts on this: within one box, a lower quality is tried in order to
    // get a smaller file.
    EXPECT_GT(encode_jpeg(p, 65)->size(), encode_jpeg(p, 40)->size());
}

}  // namespace
}  // namespace tovik::image
