/*
 * Picks a response encoding from an Accept-Encoding header and produces the encoded body.
 * choose_encoding weighs the client's q-values, should_compress rules out bodies that gain little
 * or must not be held back, and compress hands the work to zlib or to the codecs. For embedded
 * files, cached_compress keeps one result per key and encoding, made at best effort and shared by
 * all threads.
 */
#include "web/http/compression.h"

#include <zlib.h>

#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include "base/ascii.h"
#include "util/guarded.h"
#include "web/http/assets.h"
#include "web/http/compression_codecs.h"

namespace tovik::web {

namespace {

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// q-value in thousandths; -1 when malformed.
int parse_q(std::string_view v) {
    v = trim_blanks(v);
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
    int whole = v[0] - '0';
    int frac = 0, digits = 0;
    if (v.size() > 1) {
        if (v[1] != '.') return -1;
        for (size_t i = 2; i < v.size(); ++i) {
            // At most three decimals: "0.1234" is malformed.
            if (!std::isdigit(static_cast<unsigned char>(v[i])) || ++digits > 3) return -1;
            frac = frac * 10 + (v[i] - '0');
        }
    }
    // Pads to thousandths: "0.8" has frac 8 after one digit and becomes 800.
    while (digits < 3) {
        frac *= 10;
        ++digits;
    }
    int q = whole * 1000 + frac;
    // "1.5" comes to 1500 and is refused as out of range.
    return q > 1000 ? -1 : q;
}

// window_bits also selects the wrapper: 15 gives the zlib format, 16 added to it gives gzip.
std::optional<std::string> gzip_like(std::string_view data, int level, int window_bits) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    std::string out;
    // deflateBound is the worst case for this stream, so a single deflate call with Z_FINISH has
    // room for all the output.
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    // Cuts the worst-case buffer down to the bytes written; total_out has to be read before
    // deflateEnd.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace

Encoding choose_encoding(std::string_view header) { return choose_encoding(header, codecs::have_brotli_and_zstd()); }

bool br_and_zstd_for(const AssetRecord& asset) {
    // A record needs both stored forms to count, because the caller gets a single yes or no for br
    // and zstd together.
    return codecs::have_brotli_and_zstd() || (!asset.brotli.empty() && !asset.zstd.empty());
}

std::string_view precompressed_form(const AssetRecord& asset, Encoding e) {
    if (e == Encoding::br) return asset.brotli;
    if (e == Encoding::zstd) return asset.zstd;
    return {};
}

Encoding choose_encoding(std::string_view header, bool br_and_zstd) {
    Encoding best = Encoding::identity;
    int best_q = 0;
    while (!header.empty()) {
        size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        size_t semi = item.find(';');
        std::string_view name = trim_blanks(item.substr(0, semi));
        // An encoding listed without a q counts as 1, here 1000.
        int q = 1000;
        if (semi != std::string_view::npos) {
            std::string_view params = item.substr(semi + 1);
            // Only the q parameter counts.
            size_t eq = params.find('=');
            if (eq != std::string_view::npos && ascii_iequals(trim_blanks(params.substr(0, eq)), "q")) {
                q = parse_q(params.substr(eq + 1));
            }
        }
        // Drops q=0, which means "not acceptable", together with the -1 of a malformed value.
        if (q <= 0) continue;
        Encoding e;
        if (ascii_iequals(name, "gzip")) e = Encoding::gzip;
        else if (ascii_iequals(name, "deflate")) e = Encoding::deflate;
        else if (ascii_iequals(name, "br")) e = Encoding::br;
        else if (ascii_iequals(name, "zstd")) e = Encoding::zstd;
        else continue;
        // Only what this build can write.
        if ((e == Encoding::br || e == Encoding::zstd) && !br_and_zstd) continue;
        // On equal q the higher enumerator wins, whatever the order in the header, so the order of
        // Encoding is the server's preference. In "br;q=0.5, gzip" gzip wins with 1000 against
        // 500.
        if (q > best_q || (q == best_q && e > best)) {
            best = e;
            best_q = q;
        }
    }
    return best;
}

std::string_view encoding_name(Encoding e) {
    switch (e) {
        case Encoding::gzip: return "gzip";
        case Encoding::deflate: return "deflate";
        case Encoding::br: return "br";
        case Encoding::zstd: return "zstd";
        case Encoding::identity: break;
    }
    return "";
}

bool should_compress(std::string_view content_type, std::size_t body_size) {
    // For so few bytes the wrapper can cost more than compression saves.
    if (body_size < 32) return false;
    content_type = trim_blanks(content_type);
    if (istarts_with(content_type, "application/grpc")) return false;
    // Events have to reach the client as they occur, not wait in an encoder.
    if (istarts_with(content_type, "text/event-stream")) return false;
    // Raster images are mostly compressed already; SVG is text and shrinks well.
    if (istarts_with(content_type, "image/")) return ascii_iequals(content_type, "image/svg+xml");
    return true;
}

std::optional<std::string> compress(Encoding e, std::string_view data, Effort effort) {
    const bool best = effort == Effort::best;
    switch (e) {
        case Encoding::gzip: return gzip_like(data, best ? 9 : 6, 15 + 16);
        case Encoding::deflate: return gzip_like(data, best ? 9 : 6, 15);
        case Encoding::br: return codecs::brotli(data, best);
        case Encoding::zstd: return codecs::zstd(data, best);
        case Encoding::identity: break;
    }
    return std::nullopt;
}

// The key alone identifies the data: later calls with the same key get the first result, whatever
// data they pass. So it has to be an address whose content stays the same while the program runs,
// and entries are never removed. The result is null for identity or when the encoder gives
// nothing.
std::shared_ptr<const std::string> cached_compress(const void* key, std::string_view data, Encoding e) {
    struct Entry {
        std::array<std::once_flag, 5> once;
        // Indexed by the Encoding value, so a new enumerator means larger arrays.
        std::array<std::shared_ptr<const std::string>, 5> value;
    };
    static Guarded<std::unordered_map<const void*, std::shared_ptr<Entry>>> cache;
    std::shared_ptr<Entry> entry;
    {
        // The lock covers only finding or adding the entry. Encoding happens after it is released,
        // so a slow run does not hold up requests for other files.
        auto locked = cache.lock();
        auto& slot = (*locked)[key];
        if (!slot) slot = std::make_shared<Entry>();
        entry = slot;
    }
    const auto i = static_cast<size_t>(e);
    // Concurrent first requests for the same file wait for one encoder run.
    std::call_once(entry->once[i], [&] {
        // When compress returns nothing, the once flag is still used up: the null stays and the
        // encoder is not tried again.
        if (auto out = compress(e, data, Effort::best)) entry->value[i] = std::make_shared<const std::string>(std::move(*out));
    });
    return entry->value[i];
}

}  // namespace tovik::web
