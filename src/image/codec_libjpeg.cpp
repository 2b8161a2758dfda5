// Decoding and encoding through libjpeg-turbo, libpng and libwebp.
#include "image/codec.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

// libjpeg's headers need FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#include "image/jpeg_split.h"
#include "image/png_direct.h"
#include "platform/cpu.h"
#include "util/parallel.h"

namespace tovik::image::codec {

// A damaged progressive JPEG can hold any number of scans, each of which
// costs a pass over the whole picture; real files have a dozen or so.
constexpr int kMaxJpegScans = 500;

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

void attach_source(jpeg_decompress_struct& cinfo, JpegSource& source, JpegErrors& errors, const std::uint8_t* data,
                   std::size_t size) {
    source.data = data;
    source.size = size;
    source.mgr.next_input_byte = data;
    source.mgr.bytes_in_buffer = size;
    source.mgr.init_source = jpeg_source_init;
    source.mgr.fill_input_buffer = jpeg_source_fill;
    source.mgr.skip_input_data = jpeg_source_skip;
    source.mgr.resync_to_restart = jpeg_resync_to_restart;
    source.mgr.term_source = jpeg_source_term;
    cinfo.src = &source.mgr;
    errors.data_ended = &source.ended;
}

// One strip of a split picture (see jpeg_split.h), decoded into its rows of
// the whole picture with the same settings as the whole would be.
struct StripDecodeState {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    JpegSource source;
    std::vector<std::uint8_t> scratch;
};

struct StripSettings {
    J_COLOR_SPACE out_color_space = JCS_RGB;
    unsigned scale_denom = 1;
};

bool run_strip_decode(StripDecodeState& st, std::span<const std::uint8_t> data, const StripSettings& settings,
                      int skip_lines, int first_line, int lines, Picture& picture) {
    install_errors(st.errors);
    st.cinfo.err = &st.errors.mgr;
    if (setjmp(st.errors.jump)) return false;
    jpeg_create_decompress(&st.cinfo);
    attach_source(st.cinfo, st.source, st.errors, data.data(), data.size());
    jpeg_read_header(&st.cinfo, TRUE);
    st.cinfo.out_color_space = settings.out_color_space;
    st.cinfo.scale_num = 1;
    st.cinfo.scale_denom = settings.scale_denom;
    jpeg_start_decompress(&st.cinfo);
    if (static_cast<int>(st.cinfo.output_width) != picture.width ||
        static_cast<int>(st.cinfo.output_components) != picture.channels ||
        static_cast<int>(st.cinfo.output_height) < skip_lines + lines)
        return false;
    st.scratch.resize(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.channels));
    for (int i = 0; i < skip_lines; ++i) {
        JSAMPROW row = st.scratch.data();
        jpeg_read_scanlines(&st.cinfo, &row, 1);
    }
    for (int y = first_line; y < first_line + lines; ++y) {
        JSAMPROW row = picture.row(y);
        jpeg_read_scanlines(&st.cinfo, &row, 1);
    }
    // Any warning means the strip is not what the whole would give.
    return st.errors.mgr.num_warnings == 0;
}

// Decodes a big baseline JPEG in strips on several threads; false when it
// cannot be split (the caller then decodes it in one piece).
bool decode_in_strips(std::span<const std::uint8_t> bytes, int pieces, const StripSettings& settings, Picture& picture) {
    std::optional<jpeg_split::Plan> plan;
    try {
        plan = jpeg_split::split(bytes, pieces);
    } catch (const std::bad_alloc&) {
        return false;  // one piece needs less memory
    }
    if (!plan) return false;
    const int per_row = plan->mcu_height / static_cast<int>(settings.scale_denom);
    std::vector<char> ok(plan->strips.size(), 0);
    run_parallel(static_cast<int>(plan->strips.size()), [&](int i) {
        const jpeg_split::Strip& strip = plan->strips[static_cast<std::size_t>(i)];
        const int first = strip.first_row * per_row;
        const int end = std::min(strip.end_row * per_row, picture.height);
        StripDecodeState st{};
        try {
            ok[static_cast<std::size_t>(i)] =
                run_strip_decode(st, strip.jpeg ? strip.bytes() : bytes, settings,
                                 strip.skip_rows * per_row, first, end - first, picture);
        } catch (...) {
            ok[static_cast<std::size_t>(i)] = 0;
        }
        jpeg_destroy_decompress(&st.cinfo);
    });
    return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
}

unsigned strip_threads() { return std::clamp(platform::usable_cores(), 1u, 8u); }

struct JpegDecodeState {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    JpegSource source;
    jpeg_progress_mgr progress;
    Size declared;
    Picture picture;
    std::vector<std::uint8_t> cmyk_row;
    std::string refusal;  // set when we, not libjpeg, refuse the picture
    bool strips_only = false;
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

bool run_jpeg_decode(JpegDecodeState& st, const std::uint8_t* data, std::size_t size, int fit_box, int pieces) {
    install_errors(st.errors);
    st.cinfo.err = &st.errors.mgr;
    if (setjmp(st.errors.jump)) return false;
    jpeg_create_decompress(&st.cinfo);
    st.progress.progress_monitor = jpeg_watch_scans;
    st.cinfo.progress = &st.progress;
    attach_source(st.cinfo, st.source, st.errors, data, size);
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

    // A big baseline file is decoded in strips, on several threads; the
    // pixels are the same.
    // With fewer than three threads the second parse costs what the
    // threads win.
    int strips = pieces;
    if (pieces < 0) {
        strips = static_cast<int>(std::min<std::size_t>(strip_threads(), size / jpeg_split::kMinPieceBytes));
        if (strips < 3) strips = 1;
    }
    if (!cmyk && strips >= 2 && !st.cinfo.progressive_mode && !st.cinfo.arith_code) {
        jpeg_calc_output_dimensions(&st.cinfo);
        // In the state object, like everything with a destructor here.
        st.picture.width = static_cast<int>(st.cinfo.output_width);
        st.picture.height = static_cast<int>(st.cinfo.output_height);
        st.picture.channels = static_cast<int>(st.cinfo.output_components);
        const std::size_t bytes = static_cast<std::size_t>(st.picture.width) * static_cast<std::size_t>(st.picture.height) *
                                  static_cast<std::size_t>(st.picture.channels);
        st.picture.pixels.reserve(bytes);
        prefault_parallel(st.picture.pixels.data(), bytes);
        st.picture.pixels.resize(bytes);
        const StripSettings settings{st.cinfo.out_color_space, st.cinfo.scale_denom};
        if (decode_in_strips({data, size}, strips, settings, st.picture)) return true;
        st.picture = Picture();
    }
    if (st.strips_only) {
        st.refusal = "not decoded in strips";
        return false;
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

namespace {
Result<DecodedPicture> decode_jpeg_with(std::span<const std::uint8_t> bytes, int fit_box, int pieces, bool strips_only) {
    JpegDecodeState st{};
    st.strips_only = strips_only;
    bool ok = false;
    try {
        ok = run_jpeg_decode(st, bytes.data(), bytes.size(), fit_box, pieces);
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
}  // namespace

Result<DecodedPicture> decode_jpeg(std::span<const std::uint8_t> bytes, int fit_box, int pieces) {
    return decode_jpeg_with(bytes, fit_box, pieces, false);
}

Result<DecodedPicture> decode_jpeg_in_strips(std::span<const std::uint8_t> bytes, int fit_box, int pieces) {
    return decode_jpeg_with(bytes, fit_box, pieces, true);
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

static_assert(kMaxJpegSide == JPEG_MAX_DIMENSION);

Result<std::vector<std::uint8_t>> encode_jpeg_pixels(const Picture& picture, int quality) {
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
    if (!ok) return make_error(st.errors.message);
    return out;
}

}  // namespace tovik::image::codec

namespace tovik::image {

Result<DecodedPicture> decode_png_with_libpng(std::span<const std::uint8_t> bytes) {
    if (sniff_format(bytes) != Format::Png) return codec::decode_error("not a PNG picture");
    return codec::decode_png_libpng(bytes);
}

}  // namespace tovik::image
