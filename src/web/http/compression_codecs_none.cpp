#include "web/http/compression_codecs.h"

namespace tovik::web::codecs {

// Brotli and zstd have no MinGW libraries here: the negotiation never
// picks them.
bool have_brotli_and_zstd() { return false; }

std::optional<std::string> brotli(std::string_view, bool) { return std::nullopt; }
std::optional<std::string> zstd(std::string_view, bool) { return std::nullopt; }

}  // namespace tovik::web::codecs
