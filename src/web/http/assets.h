// The browser front-end's files, compiled into the executable at build time
// as three constant tables sorted by path (byte order). Nothing is read
// from disk at run time.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovik::web {

struct AssetRecord {
    std::string_view path;  // relative to the table's folder, "/" separated
    std::optional<std::uint64_t> last_modified;  // seconds since the epoch, at build time
    std::optional<std::uint64_t> created;
    std::array<std::uint8_t, 32> sha256;
    std::string_view content;
    // The Brotli and zstd forms made at build time, where the build has no
    // encoder of its own for them (the Windows one); else empty.
    std::string_view brotli = {};
    std::string_view zstd = {};
};

class AssetTable {
public:
    constexpr AssetTable() = default;
    constexpr AssetTable(const AssetRecord* data, std::size_t size) : data_(data), size_(size) {}

    // Exact, case-sensitive lookup after turning every "\" into "/"; no
    // other normalisation. nullptr when absent.
    const AssetRecord* find(std::string_view path) const;

    const AssetRecord* begin() const { return data_; }
    const AssetRecord* end() const { return data_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    const AssetRecord* data_ = nullptr;
    std::size_t size_ = 0;
};

// Generated from static/, templates/ and locales/ (and the build's own
// front-end folder, whose files take precedence).
extern const AssetTable StaticAssets;
extern const AssetTable TemplateAssets;
extern const AssetTable LocaleAssets;

const AssetRecord* lookup_template_asset(std::string_view name);

// Content-Type by the extension of the path's last component (any case):
// css, js, html, ico, png, svg; anything else application/octet-stream.
std::string_view content_type_for(std::string_view path);

}  // namespace tovik::web
