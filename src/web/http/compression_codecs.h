// The Brotli and zstd encoders, where the build has them (not in the
// Windows build: its embedded files carry those forms made at build time,
// and its other replies are offered gzip and deflate only).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tovik::web::codecs {

bool have_brotli_and_zstd();

// `best`: the highest level (embedded files, compressed once); else the
// moderate one of per-request replies. nullopt when the encoder fails or
// the build has none.
std::optional<std::string> brotli(std::string_view data, bool best);
std::optional<std::string> zstd(std::string_view data, bool best);

}  // namespace tovik::web::codecs
