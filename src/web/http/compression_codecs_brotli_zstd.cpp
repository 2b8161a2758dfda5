/*
 * Turns one whole buffer into one Brotli or zstd stream. Each encoder reserves the library's
 * worst-case size up front, encodes in a single call and cuts the string to the bytes written, so
 * the caller gets a complete stream or nullopt.
 */
#include "web/http/compression_codecs.h"

#include <brotli/encode.h>
#include <zstd.h>

namespace tovik::web::codecs {

bool have_brotli_and_zstd() { return true; }

std::optional<std::string> brotli(std::string_view data, bool best) {
    const int quality = best ? BROTLI_MAX_QUALITY : 5;
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    // `size` goes in as the room in `out` and comes back as the bytes written, which the resize
    // below relies on.
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return std::nullopt;
    out.resize(size);
    return out;
}

std::optional<std::string> zstd(std::string_view data, bool best) {
    const int level = best ? ZSTD_maxCLevel() : 3;
    ZSTD_CCtx* cx = ZSTD_createCCtx();
    if (!cx) return std::nullopt;
    ZSTD_CCtx_setParameter(cx, ZSTD_c_compressionLevel, level);
    // HTTP decoders accept windows up to 8 MiB.
    ZSTD_CCtx_setParameter(cx, ZSTD_c_windowLog, 23);
    ZSTD_CCtx_setParameter(cx, ZSTD_c_contentSizeFlag, 1);
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress2(cx, out.data(), out.size(), data.data(), data.size());
    // Freed before the error check, so neither return below leaves the context behind.
    ZSTD_freeCCtx(cx);
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
    return out;
}

}  // namespace tovik::web::codecs
