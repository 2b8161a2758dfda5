#include "image/compress.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

// libjpeg's headers need FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#include "image/png_direct.h"

namespace tovik::image {
namespace {

constexpr const char* kBase64Prefix = "base64 解码失败: ";
constexpr const char* kDecodePrefix = "图片解码失败: ";
constexpr const char* kEncodePrefix = "JPEG 编码失败: ";

// A damaged progressive JPEG can hold any number of scans, each of which
// costs a pass over the whole picture; real files have a dozen or so.
constexpr int kMaxJpegScans = 500;

Error decode_error(std::string_view what) {
    return make_error(std::string(kDecodePrefix).append(what));
}

std::string size_text(Size s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

Result<void> check_pixel_limit(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return decode_error("picture has no pixels");
    if (width * height > kMaxPixels) {
        return decode_error("picture of " + std::to_string(width) + "x" + std::to_string(height) +
                            " pixels exceeds the limit of " + std::to_string(kMaxPixels / 1'000'000) +
                            " megapixels");
    }
    return {};
}

// ---------------------------------------------------------------------------
// Base64, standard alphabet, strict: canonical "=" padding required, nothing
// else (no white space, no line breaks, no data-URL prefix).

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
    std::uint8_t v[256];
    constexpr DecodeTable() : v() {
        for (auto& x : v) x = 0xFF;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
};
constexpr DecodeTable kDecode;

std::string describe_char(char c, std::size_t at) {
    auto u = static_cast<unsigned char>(c);
    std::string s = "invalid character ";
    if (u >= 0x21 && u < 0x7F) {
        s += '\'';
        s += c;
        s += '\'';
    } else {
        static const char hex[] = "0123456789abcdef";
        s += "0x";
        s += hex[u >> 4];
        s += hex[u & 15];
    }
    return s + " at offset " + std::to_string(at);
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view s) {
    const std::size_t n = s.size();
    if (n % 4 != 0) return make_error("length " + std::to_string(n) + " is not a multiple of 4");
    if (n == 0) return std::vector<std::uint8_t>();
    const std::size_t pad = s[n - 1] != '=' ? 0 : s[n - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out(n / 4 * 3 - pad);
    auto bad = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; ++at)
            if (kDecode.v[static_cast<unsigned char>(s[at])] == 0xFF) return make_error(describe_char(s[at], at));
        return make_error("invalid data");
    };
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    std::uint8_t* o = out.data();
    // Every group but the last has four data characters. Invalid ones map to
    // 0xFF, so one test per group finds them.
    const std::size_t body = n - 4;
    for (std::size_t i = 0; i < body; i += 4, o += 3) {
        const std::uint32_t a = kDecode.v[in[i]], b = kDecode.v[in[i + 1]], c = kDecode.v[in[i + 2]],
                            d = kDecode.v[in[i + 3]];
        if ((a | b | c | d) & 0x80) return bad(i, i + 4);
        const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
        o[0] = static_cast<std::uint8_t>(bits >> 16);
        o[1] = static_cast<std::uint8_t>(bits >> 8);
        o[2] = static_cast<std::uint8_t>(bits);
    }
    // The last group: 4 - pad data characters, then the padding.
    std::uint32_t v[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < 4 - pad; ++k) {
        v[k] = kDecode.v[in[body + k]];
        if (v[k] == 0xFF) return bad(body + k, body + k + 1);
    }
    // Canonical padding: the bits after the last whole byte must be zero.
    if ((pad == 2 && (v[1] & 0x0F) != 0) || (pad == 1 && (v[2] & 0x03) != 0)) {
        return make_error("non-canonical padding: trailing bits at offset " + std::to_string(n - pad - 1) +
                          " are not zero");
    }
    const std::uint32_t bits = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    o[0] = static_cast<std::uint8_t>(bits >> 16);
    if (pad < 2) o[1] = static_cast<std::uint8_t>(bits >> 8);
    if (pad < 1) o[2] = static_cast<std::uint8_t>(bits);
    return out;
}

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t b = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += kAlphabet[b >> 18];
        out += kAlphabet[(b >> 12) & 63];
        out += kAlphabet[(b >> 6) & 63];
        out += kAlphabet[b & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t b = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += kAlphabet[b >> 18];
        out += kAlphabet[(b >> 12) & 63];
        out += rest == 2 ? kAlphabet[(b >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// ---------------------------------------------------------------------------
// libjpeg plumbing. libjpeg reports fatal errors through error_exit, whose
// default ends the process; ours jumps back to the setjmp in the function
// that drove the codec. Everything with a destructor lives in a state object
// owned by the caller of that function, so the jump skips no destructor.

struct JpegErrors {
    jpeg_error_mgr mgr;  // first, so a j_common_ptr's err can be cast back
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    const bool* data_ended = nullptr;  // set by the decoder's source
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

// Warnings are counted, never printed. When the entropy decoder needs bits
// that are not there because the data ended, part of the picture is missing:
// that is damage, not something to paper over with grey. A stray marker in
// the middle of the data (which some cameras write) is tolerated.
void jpeg_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
    if (cinfo->err->msg_code == JWRN_HIT_MARKER && e->data_ended != nullptr && *e->data_ended) jpeg_fail(cinfo);
    cinfo->err->num_warnings++;
}

void jpeg_quiet(j_common_ptr) {}

void jpeg_watch_scans(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    auto d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxJpegScans) {
        auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
        std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxJpegScans);
        std::longjmp(e->jump, 1);
    }
}

void install_errors(JpegErrors& e) {
    jpeg_std_error(&e.mgr);
    e.mgr.error_exit = jpeg_fail;
    e.mgr.emit_message = jpeg_message;
    e.mgr.output_message = jpeg_quiet;
    e.message[0] = '\0';
}

// The whole file is one buffer. At its end the source hands out an end
// marker, silently: a file whose only flaw is a missing end marker decodes
// in full, since the decoder merely looks ahead there.
struct JpegSource {
    jpeg_source_mgr mgr;  // first, see jpeg_source_of
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool ended = false;
};

const JOCTET kEndMarker[2] = {0xFF, JPEG_EOI};

JpegSource* jpeg_source_of(j_decompress_ptr cinfo) { return reinterpret_cast<JpegSource*>(cinfo->src); }

void jpeg_source_init(j_decompress_ptr) {}
void jpeg_source_term(j_decompress_ptr) {}

boolean jpeg_source_fill(j_decompress_ptr cinfo) {
    JpegSource* src = jpeg_source_of(cinfo);
    src->ended = true;
    src->mgr.next_input_byte = kEndMarker;
    src->mgr.bytes_in_buffer = sizeof kEndMarker;
    return TRUE;
}

void jpeg_source_skip(j_decompress_ptr cinfo, long count) {
    JpegSource* src = jpeg_source_of(cinfo);
    if (count <= 0) return;
    while (static_cast<std::size_t>(count) > src->mgr.bytes_in_buffer) {
        count -= static_cast<long>(src->mgr.bytes_in_buffer);
        jpeg_source_fill(cinfo);
    }
    src->mgr.next_input_byte += count;
    src->mgr.bytes_in_buffer -= static_cast<std::size_t>(count);
}

struct JpegDecodeState {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    JpegSource source;
    jpeg_progress_mgr progress;
    Size declared;
    Picture picture;
    std::vector<std::uint8_t> cmyk_row;
    std::string refusal;  // set when we, not libjpeg, refuse the picture
};

// Adobe's CMYK JPEGs store inverted ink values; others store plain ones.
void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, int width, bool inverted) {
    for (int x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        rgb[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
        rgb[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        rgb[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    }
}

bool run_jpeg_decode(JpegDecodeState& st, const std::uint8_t* data, std::size_t size, int fit_box) {
    install_errors(st.errors);
    st.cinfo.err = &st.errors.mgr;
    if (setjmp(st.errors.jump)) return false;
    jpeg_create_decompress(&st.cinfo);
    st.progress.progress_monitor = jpeg_watch_scans;
    st.cinfo.progress = &st.progress;
    st.source.data = data;
    st.source.size = size;
    st.source.mgr.next_input_byte = data;
    st.source.mgr.bytes_in_buffer = size;
    st.source.mgr.init_source = jpeg_source_init;
    st.source.mgr.fill_input_buffer = jpeg_source_fill;
    st.source.mgr.skip_input_data = jpeg_source_skip;
    st.source.mgr.resync_to_restart = jpeg_resync_to_restart;
    st.source.mgr.term_source = jpeg_source_term;
    st.cinfo.src = &st.source.mgr;
    st.errors.data_ended = &st.source.ended;
    jpeg_read_header(&st.cinfo, TRUE);

    st.declared = {static_cast<int>(st.cinfo.image_width), static_cast<int>(st.cinfo.image_height)};
    if (auto ok = check_pixel_limit(st.cinfo.image_width, st.cinfo.image_height); !ok) {
        st.refusal = ok.error();
        return false;
    }

    bool cmyk = false;
    switch (st.cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE: st.cinfo.out_color_space = JCS_GRAYSCALE; break;
        case JCS_CMYK:
        case JCS_YCCK:
            st.cinfo.out_color_space = JCS_CMYK;
            cmyk = true;
            break;
        default: st.cinfo.out_color_space = JCS_RGB; break;
    }

    // Decode at 1/8, 1/4 or 1/2 when that still leaves at least twice the
    // fitted size on both sides for the Lanczos3 pass.
    st.cinfo.scale_num = 1;
    st.cinfo.scale_denom = 1;
    if (fit_box > 0 && (st.declared.width > fit_box || st.declared.height > fit_box)) {
        const Size target = fit_within(st.declared, fit_box);
        for (unsigned denom : {8u, 4u, 2u}) {
            st.cinfo.scale_denom = denom;
            jpeg_calc_output_dimensions(&st.cinfo);
            if (st.cinfo.output_width >= 2u * static_cast<unsigned>(target.width) &&
                st.cinfo.output_height >= 2u * static_cast<unsigned>(target.height)) {
                break;
            }
            st.cinfo.scale_denom = 1;
        }
    }

    jpeg_start_decompress(&st.cinfo);
    const int width = static_cast<int>(st.cinfo.output_width);
    const int height = static_cast<int>(st.cinfo.output_height);
    st.picture = Picture(width, height, cmyk ? 3 : static_cast<int>(st.cinfo.output_components));
    if (cmyk) st.cmyk_row.resize(static_cast<std::size_t>(width) * 4);
    const bool inverted = st.cinfo.saw_Adobe_marker;
    while (st.cinfo.output_scanline < st.cinfo.output_height) {
        const int y = static_cast<int>(st.cinfo.output_scanline);
        JSAMPROW row = cmyk ? st.cmyk_row.data() : st.picture.row(y);
        jpeg_read_scanlines(&st.cinfo, &row, 1);
        if (cmyk) cmyk_to_rgb(st.cmyk_row.data(), st.picture.row(y), width, inverted);
    }
    // No jpeg_finish_decompress: every pixel is in, and what follows the
    // last scan (a missing end marker, trailing bytes) does not matter.
    return true;
}

Result<DecodedPicture> decode_jpeg(std::span<const std::uint8_t> bytes, int fit_box) {
    JpegDecodeState st{};
    bool ok = false;
    try {
        ok = run_jpeg_decode(st, bytes.data(), bytes.size(), fit_box);
    } catch (...) {  // the picture's memory could not be had
        jpeg_destroy_decompress(&st.cinfo);
        throw;
    }
    jpeg_destroy_decompress(&st.cinfo);
    if (!ok) {
        if (!st.refusal.empty()) return make_error(st.refusal);
        return decode_error(st.errors.message);
    }
    return DecodedPicture{std::move(st.picture), st.declared};
}

// ---------------------------------------------------------------------------
// libpng, driven the same way: its error callback jumps back to the setjmp.

struct PngDecodeState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    char message[256] = {};
    Size declared;
    Picture picture;
    std::vector<std::uint8_t> raw;  // rows as libpng gives them, when not 1 or 3 channels
    std::vector<png_bytep> rows;
    std::string refusal;
};

[[noreturn]] void png_fail(png_structp png, png_const_charp msg) {
    auto* st = static_cast<PngDecodeState*>(png_get_error_ptr(png));
    std::snprintf(st->message, sizeof st->message, "%s", msg ? msg : "PNG error");
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, std::size_t n) {
    auto* st = static_cast<PngDecodeState*>(png_get_io_ptr(png));
    if (n > st->size - st->pos) png_error(png, "unexpected end of data");
    std::memcpy(out, st->data + st->pos, n);
    st->pos += n;
}

bool run_png_decode(PngDecodeState& st) {
    if (setjmp(png_jmpbuf(st.png))) return false;
    png_set_read_fn(st.png, &st, png_read_bytes);
    png_read_info(st.png, st.info);

    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(st.png, st.info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    st.declared = {static_cast<int>(width), static_cast<int>(height)};
    if (auto ok = check_pixel_limit(width, height); !ok) {
        st.refusal = ok.error();
        return false;
    }

    // Everything to 8 bits; palettes to RGB; alpha dropped, never blended,
    // so transparent pixels keep the colour stored in them.
    if (depth == 16) png_set_scale_16(st.png);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(st.png);
    if ((colour & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(st.png);
    png_set_strip_alpha(st.png);
    png_set_interlace_handling(st.png);
    png_read_update_info(st.png, st.info);

    const int channels = png_get_channels(st.png, st.info);
    const int out_channels = channels >= 3 ? 3 : 1;
    st.picture = Picture(static_cast<int>(width), static_cast<int>(height), out_channels);
    st.rows.resize(height);
    if (channels == out_channels) {
        for (png_uint_32 y = 0; y < height; ++y) st.rows[y] = st.picture.row(static_cast<int>(y));
        png_read_image(st.png, st.rows.data());
        return true;
    }
    // Some alpha survived the transformations: read as is and drop it here.
    const std::size_t stride = png_get_rowbytes(st.png, st.info);
    st.raw.resize(stride * height);
    for (png_uint_32 y = 0; y < height; ++y) st.rows[y] = st.raw.data() + stride * y;
    png_read_image(st.png, st.rows.data());
    for (png_uint_32 y = 0; y < height; ++y) {
        const std::uint8_t* src = st.rows[y];
        std::uint8_t* dst = st.picture.row(static_cast<int>(y));
        for (png_uint_32 x = 0; x < width; ++x)
            for (int c = 0; c < out_channels; ++c) dst[x * out_channels + c] = src[x * channels + c];
    }
    return true;
}

Result<DecodedPicture> decode_png_libpng(std::span<const std::uint8_t> bytes) {
    PngDecodeState st;
    st.data = bytes.data();
    st.size = bytes.size();
    st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, png_fail, png_quiet);
    if (st.png == nullptr) return decode_error("cannot set up the PNG decoder");
    st.info = png_create_info_struct(st.png);
    bool ok = false;
    try {
        ok = st.info != nullptr && run_png_decode(st);
    } catch (...) {  // the picture's memory could not be had
        png_destroy_read_struct(&st.png, st.info ? &st.info : nullptr, nullptr);
        throw;
    }
    png_destroy_read_struct(&st.png, st.info ? &st.info : nullptr, nullptr);
    if (!ok) {
        if (!st.refusal.empty()) return make_error(st.refusal);
        return decode_error(st.message[0] ? st.message : "cannot set up the PNG decoder");
    }
    return DecodedPicture{std::move(st.picture), st.declared};
}

Result<DecodedPicture> decode_png(std::span<const std::uint8_t> bytes) {
    // The common shapes inflate several times faster through libdeflate;
    // libpng takes everything else, and words every error.
    if (auto direct = decode_png_direct(bytes, kMaxPixels)) {
        const Size declared{direct->width, direct->height};
        return DecodedPicture{std::move(*direct), declared};
    }
    return decode_png_libpng(bytes);
}

// ---------------------------------------------------------------------------
// WebP: still pictures only, decoded straight to RGB (alpha dropped).

const char* webp_status_text(VP8StatusCode s) {
    switch (s) {
        case VP8_STATUS_OK: return "ok";
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "WebP bitstream error";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
        case VP8_STATUS_SUSPENDED: return "WebP decoding suspended";
        case VP8_STATUS_USER_ABORT: return "WebP decoding aborted";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP data is truncated";
    }
    return "WebP error";
}

Result<DecodedPicture> decode_webp(std::span<const std::uint8_t> bytes) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return decode_error("WebP decoder version mismatch");
    VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
    if (status != VP8_STATUS_OK) return decode_error(webp_status_text(status));
    if (config.input.has_animation) return decode_error("animated WebP is not supported");
    const Size declared{config.input.width, config.input.height};
    if (auto ok = check_pixel_limit(static_cast<std::uint64_t>(declared.width),
                                    static_cast<std::uint64_t>(declared.height));
        !ok) {
        return make_error(ok.error());
    }
    Picture picture(declared.width, declared.height, 3);
    config.output.colorspace = MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = picture.pixels.data();
    config.output.u.RGBA.stride = declared.width * 3;
    config.output.u.RGBA.size = picture.pixels.size();
    status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return decode_error(webp_status_text(status));
    return DecodedPicture{std::move(picture), declared};
}

// ---------------------------------------------------------------------------
// JPEG encoding.

struct JpegEncodeState {
    jpeg_compress_struct cinfo;
    JpegErrors errors;
    unsigned char* buffer = nullptr;  // malloc'ed by libjpeg's memory destination
    unsigned long size = 0;
};

bool run_jpeg_encode(JpegEncodeState& st, const Picture& picture, int quality) {
    install_errors(st.errors);
    st.cinfo.err = &st.errors.mgr;
    if (setjmp(st.errors.jump)) return false;
    jpeg_create_compress(&st.cinfo);
    jpeg_mem_dest(&st.cinfo, &st.buffer, &st.size);
    st.cinfo.image_width = static_cast<JDIMENSION>(picture.width);
    st.cinfo.image_height = static_cast<JDIMENSION>(picture.height);
    st.cinfo.input_components = picture.channels;
    st.cinfo.in_color_space = picture.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&st.cinfo);
    jpeg_set_quality(&st.cinfo, quality, TRUE);
    st.cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&st.cinfo, TRUE);
    while (st.cinfo.next_scanline < st.cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.row(static_cast<int>(st.cinfo.next_scanline)));
        jpeg_write_scanlines(&st.cinfo, &row, 1);
    }
    jpeg_finish_compress(&st.cinfo);
    return true;
}

// Grey plus alpha to grey, RGBA to RGB; no blending.
Picture without_alpha(const Picture& p) {
    const int to = p.channels == 2 ? 1 : 3;
    Picture out(p.width, p.height, to);
    const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < to; ++c) out.pixels[i * to + c] = p.pixels[i * p.channels + c];
    return out;
}

// Fills ready[from..] with encode(i), one thread per attempt (this one
// included). Where no thread can be had the attempt is left to the caller.
template <class Slots, class Encode>
void encode_side_by_side(Slots& ready, std::size_t from, const Encode& encode) {
    std::vector<std::thread> helpers;
    std::atomic<bool> out_of_memory{false};
    auto run = [&](std::size_t i) {
        try {
            ready[i] = std::make_unique<std::invoke_result_t<const Encode&, std::size_t>>(encode(i));
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    };
    for (std::size_t i = from + 1; i < ready.size(); ++i) {
        try {
            helpers.emplace_back(run, i);
        } catch (const std::system_error&) {
            break;
        }
    }
    run(from);
    for (auto& t : helpers) t.join();
    if (out_of_memory) throw std::bad_alloc();
}

}  // namespace

// ---------------------------------------------------------------------------

Size fit_within(Size size, int box) {
    const double ratio = std::min(static_cast<double>(box) / size.width, static_cast<double>(box) / size.height);
    auto side = [&](int v) {
        const double r = std::round(static_cast<double>(v) * ratio);  // halves away from zero
        return r < 1.0 ? 1 : static_cast<int>(r);
    };
    return {side(size.width), side(size.height)};
}

Format sniff_format(std::span<const std::uint8_t> b) {
    auto starts = [&](std::initializer_list<std::uint8_t> sig, std::size_t at = 0) {
        if (b.size() < at + sig.size()) return false;
        return std::equal(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    };
    if (starts({0xFF, 0xD8, 0xFF})) return Format::Jpeg;
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::Png;
    if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return Format::WebP;
    if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return Format::Gif;
    if (starts({'B', 'M'})) return Format::Bmp;
    return Format::Unknown;
}

Result<DecodedPicture> decode_png_with_libpng(std::span<const std::uint8_t> bytes) {
    if (sniff_format(bytes) != Format::Png) return decode_error("not a PNG picture");
    return decode_png_libpng(bytes);
}

Result<DecodedPicture> decode_picture(std::span<const std::uint8_t> bytes, int fit_box) {
    switch (sniff_format(bytes)) {
        case Format::Jpeg: return decode_jpeg(bytes, fit_box);
        case Format::Png: return decode_png(bytes);
        case Format::WebP: return decode_webp(bytes);
        case Format::Gif: return decode_error("GIF pictures are not supported");
        case Format::Bmp: return decode_error("BMP pictures are not supported");
        case Format::Unknown: break;
    }
    return decode_error(bytes.empty() ? "no data" : "the image format could not be determined");
}

Result<std::vector<std::uint8_t>> encode_jpeg(const Picture& picture, int quality) {
    auto fail = [](std::string_view what) { return make_error(std::string(kEncodePrefix).append(what)); };
    if (quality < 1 || quality > 100) return fail("quality " + std::to_string(quality) + " is not in 1..100");
    if (picture.width <= 0 || picture.height <= 0) return fail("picture has no pixels");
    if (picture.width > JPEG_MAX_DIMENSION || picture.height > JPEG_MAX_DIMENSION)
        return fail("picture of " + size_text({picture.width, picture.height}) + " is too large for JPEG");
    if (picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height * picture.channels)
        return fail("pixel buffer does not match the picture's size");
    if (picture.channels == 2 || picture.channels == 4) return encode_jpeg(without_alpha(picture), quality);
    if (picture.channels != 1 && picture.channels != 3)
        return fail("pictures with " + std::to_string(picture.channels) + " channels cannot be encoded");

    JpegEncodeState st{};
    const bool ok = run_jpeg_encode(st, picture, quality);
    jpeg_destroy_compress(&st.cinfo);
    std::vector<std::uint8_t> out;
    try {
        if (ok) out.assign(st.buffer, st.buffer + st.size);
    } catch (...) {
        std::free(st.buffer);
        throw;
    }
    std::free(st.buffer);
    if (!ok) return fail(st.errors.message);
    return out;
}

Result<ChosenJpeg> choose_jpeg(const AttemptEncoder& encode) {
    ChosenJpeg best;
    bool have_best = false;
    for (std::size_t i = 0; i < kAttempts.size(); ++i) {
        auto jpeg = encode(kAttempts[i]);
        if (!jpeg) return make_error(jpeg.error());
        const std::uint64_t size = jpeg->size();
        best.sizes.push_back(size);
        if (!have_best || size < best.bytes.size()) {
            best.bytes = std::move(*jpeg);
            best.attempt = i;
            have_best = true;
        }
        if (size <= kSizeGoal) {
            // This one is within the goal; it is also the best so far, since
            // every earlier attempt was above it.
            break;
        }
    }
    return best;
}

Result<CompressedImage> compress_image(std::string_view base64, CompressionTrace* trace) {
    try {
        auto bytes = decode_base64(base64);
        if (!bytes) return make_error(kBase64Prefix + bytes.error());
        const std::uint64_t input_length = bytes->size();

        auto decoded = decode_picture(*bytes, kFirstBox);
        if (!decoded) return make_error(decoded.error());
        // The encoded bytes are not needed any more; give their memory back
        // before the copies are made.
        std::vector<std::uint8_t>().swap(*bytes);

        const Size declared = decoded->declared;
        const Size decoded_size{decoded->picture.width, decoded->picture.height};
        const Size first_size =
            declared.width <= kFirstBox && declared.height <= kFirstBox ? declared : fit_within(declared, kFirstBox);
        Picture first = decoded_size == first_size
                            ? std::move(decoded->picture)
                            : resize_lanczos3(decoded->picture, first_size.width, first_size.height);
        decoded->picture = Picture();
        const Size second_size = fit_within({first.width, first.height}, kSecondBox);
        const Picture second = resize_lanczos3(first, second_size.width, second_size.height);

        // The first attempt alone: most pictures end there. When it is too
        // big, the later ones are encoded side by side; the choice is the
        // one encoding them in turn would make, from the same bytes.
        using Encoded = Result<std::vector<std::uint8_t>>;
        std::array<std::unique_ptr<Encoded>, kAttempts.size()> ready;
        auto encode_at = [&](std::size_t i) {
            return encode_jpeg(kAttempts[i].box == kFirstBox ? first : second, kAttempts[i].quality);
        };
        std::size_t calls = 0;
        auto chosen = choose_jpeg([&](const Attempt&) -> Encoded {
            const std::size_t i = calls++;
            if (i == 1) encode_side_by_side(ready, 1, encode_at);
            if (ready[i]) return std::move(*ready[i]);
            return encode_at(i);
        });
        if (!chosen) return make_error(chosen.error());

        if (trace != nullptr) {
            trace->declared = declared;
            trace->decoded = decoded_size;
            trace->first = first_size;
            trace->second = second_size;
            trace->sizes = chosen->sizes;
            trace->chosen = chosen->attempt;
        }
        CompressedImage result;
        result.size = chosen->bytes.size();
        result.data = encode_base64(chosen->bytes);
        result.saving_percent =
            (1.0 - static_cast<double>(result.size) / static_cast<double>(input_length)) * 100.0;
        return result;
    } catch (const std::bad_alloc&) {
        return decode_error("not enough memory for the picture");
    }
}

}  // namespace tovik::image
