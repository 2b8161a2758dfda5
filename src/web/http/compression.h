// Response compression: the encoding chosen from Accept-Encoding, which
// responses are worth compressing, and the encoders (zlib, brotli, zstd).
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::web {

struct AssetRecord;

enum class Encoding { identity, deflate, gzip, br, zstd };

// Best: embedded files, compressed once and cached. Moderate: per-request
// replies, where the time to compress is paid on every request.
enum class Effort { best, moderate };

// The encoding for an Accept-Encoding header: the accepted one (q > 0) with
// the highest q; on a tie zstd, then br, gzip, deflate. identity when none.
// br and zstd only where they can be sent: with `br_and_zstd`, which is
// whether the build has their encoders in the first form.
Encoding choose_encoding(std::string_view accept_encoding);
Encoding choose_encoding(std::string_view accept_encoding, bool br_and_zstd);

// Whether br and zstd can be sent for an embedded file: the build has the
// encoders, or it made both forms of the file.
bool br_and_zstd_for(const AssetRecord& asset);

// The form of an embedded file made at build time for `e`; empty when
// there is none.
std::string_view precompressed_form(const AssetRecord& asset, Encoding e);

std::string_view encoding_name(Encoding e);  // "gzip", "deflate", "br", "zstd", ""

// Compressed only when the body is at least 32 bytes and the type is not
// application/grpc*, text/event-stream* or image/* (image/svg+xml is).
// A response without Content-Type is compressed.
bool should_compress(std::string_view content_type, std::size_t body_size);

// nullopt when the encoder fails (the reply then goes out unencoded).
std::optional<std::string> compress(Encoding e, std::string_view data, Effort effort);

// The compressed form of constant data that lives as long as the process
// (an embedded file), computed once per encoding and then shared.
std::shared_ptr<const std::string> cached_compress(const void* key, std::string_view data, Encoding e);

}  // namespace tovik::web
