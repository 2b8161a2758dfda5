// Test helper: decoders for the four content encodings.
#pragma once
#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <optional>
#include <string>
#include <string_view>

namespace tovik::web::testing {

// Inflates a whole stream; window_bits also tells zlib which wrapper to expect. Cut-off input
// gives nullopt, not a partial result: once inflate can make no progress it returns Z_BUF_ERROR,
// which the loop treats as a failure.
inline std::optional<std::string> inflate_any(std::string_view in, int window_bits) {
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[65536];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            return std::nullopt;
        }
        // avail_out is what inflate left unused, so only the bytes written in this round are kept.
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc != Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

// Decodes `in` as Content-Encoding `enc` ("gzip", "deflate", "br", "zstd").
inline std::optional<std::string> decode(std::string_view enc, std::string_view in) {
    // Adding 16 to the window size makes zlib expect a gzip header and trailer.
    if (enc == "gzip") return inflate_any(in, 15 + 16);
    if (enc == "deflate") return inflate_any(in, 15);  // zlib-wrapped, as HTTP means it
    if (enc == "br") {
        std::string out;
        BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        size_t avail_in = in.size();
        const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
        BrotliDecoderResult r;
        do {
            uint8_t buf[65536];
            size_t avail_out = sizeof buf;
            uint8_t* next_out = buf;
            // The decoder moves next_in and avail_in forward itself, so each round goes on where
            // the last one stopped, with an empty output buffer.
            r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
        } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        BrotliDecoderDestroyInstance(st);
        // Cut-off input leaves the loop with NEEDS_MORE_INPUT and is refused here.
        if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
        return out;
    }
    if (enc == "zstd") {
        auto size = ZSTD_getFrameContentSize(in.data(), in.size());
        // The output is allocated once from the size in the frame header. Both constants are huge
        // values that must not reach the string constructor, so a frame without a stated size is
        // refused too.
        if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
        std::string out(size, '\0');
        size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
        if (ZSTD_isError(n)) return std::nullopt;
        out.resize(n);
        return out;
    }
    return std::nullopt;
}

}  // namespace tovik::web::testing
