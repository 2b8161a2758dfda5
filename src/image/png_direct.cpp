/*
 * Decodes PNGs with 8-bit samples and no interlacing straight from memory, and gives nothing for
 * the rest. One pass over the chunks checks each CRC, takes the header and palette and gathers the
 * compressed image data until the first chunk after it. That data is then inflated in one call
 * into a buffer of filtered rows. Each row is unfiltered in place and converted into the output
 * picture before the next, because the next row's filter may need it as its row above.
 */
#include "image/png_direct.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tovik::image {
namespace {

// Each byte is widened before its shift, since a plain byte would become a signed int and its top
// bit could land in the sign. Bytes 00 00 01 2C give 300.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool is_type(const std::uint8_t* t, const char* name) { return std::memcmp(t, name, 4) == 0; }

// Undoes one row's filter in place. `prev` is the unfiltered row above
// (nullptr for the first row, which then counts as zeros).
bool unfilter_row(int filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n, int bpp) {
    // Arithmetic wraps modulo 256. The first `bpp` bytes have no pixel to their left, so it counts
    // as zero there; an unknown filter number gives false.
    switch (filter) {
        case 0: return true;
        case 1:
            for (std::size_t i = bpp; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
            return true;
        case 2:
            if (prev)
                for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
            return true;
        case 3:
            if (prev) {
                // The sum below is halved as an int, so its carry survives: 200 and 100 give 150,
                // where a byte sum would have wrapped to 44 and given 22.
                for (int i = 0; i < bpp; ++i) row[i] = static_cast<std::uint8_t>(row[i] + (prev[i] >> 1));
                for (std::size_t i = bpp; i < n; ++i)
                    row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - bpp] + prev[i]) >> 1));
            } else {
                for (std::size_t i = bpp; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + (row[i - bpp] >> 1));
            }
            return true;
        case 4:
            if (!prev) {  // Paeth with a zero row above is Sub
                for (std::size_t i = bpp; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
                return true;
            }
            // With left and upper left both zero, the Paeth choice is always the byte above.
            for (int i = 0; i < bpp; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
            for (std::size_t i = bpp; i < n; ++i) {
                const int a = row[i - bpp], b = prev[i], c = prev[i - bpp];
                // These are the distances of a + b - c from a, b and c. For a = 100, b = 110, c =
                // 105 they are 5, 5 and 0, so c is taken. Ties must go to a, then b, then c, as
                // the encoder did.
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                row[i] = static_cast<std::uint8_t>(row[i] + pred);
            }
            return true;
        default: return false;
    }
}

struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() {
        if (d) libdeflate_free_decompressor(d);
    }
};

}  // namespace

std::optional<Picture> decode_png_direct(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    const std::uint8_t* p = bytes.data();
    const std::size_t size = bytes.size();
    if (size < 8 + 25 || std::memcmp(p, kSignature, 8) != 0) return std::nullopt;

    std::uint32_t width = 0, height = 0;
    int colour = -1;
    std::uint8_t palette[256 * 3];
    int palette_entries = -1;
    // The image data: one IDAT as it stands, or several joined.
    std::span<const std::uint8_t> idat;
    std::vector<std::uint8_t> joined;
    bool in_idat = false, idat_done = false, first = true;

    std::size_t pos = 8;
    while (!idat_done) {
        // A chunk takes 12 bytes besides its data: length, type and CRC. `pos` never passes
        // `size`, so the subtraction cannot wrap.
        if (size - pos < 12) return std::nullopt;
        const std::uint32_t len = be32(p + pos);
        if (len > 0x7FFFFFFFu || size - pos - 12 < len) return std::nullopt;
        const std::uint8_t* type = p + pos + 4;
        const std::uint8_t* data = type + 4;
        const std::uint32_t crc = be32(data + len);
        // The CRC covers the type and the data but not the length, hence len + 4.
        if (libdeflate_crc32(0, type, len + 4) != crc) return std::nullopt;
        pos += 12 + std::size_t(len);

        if (first) {
            if (!is_type(type, "IHDR") || len != 13) return std::nullopt;
            width = be32(data);
            height = be32(data + 4);
            const int depth = data[8];
            colour = data[9];
            if (depth != 8 || data[10] != 0 || data[11] != 0 || data[12] != 0) return std::nullopt;
            if (colour != 0 && colour != 2 && colour != 3 && colour != 4 && colour != 6) return std::nullopt;
            // libpng's own limits on either side.
            if (width == 0 || height == 0 || width > 1'000'000 || height > 1'000'000) return std::nullopt;
            // Multiplied in 64 bits, as sides of up to a million each would overflow 32.
            if (std::uint64_t(width) * height > max_pixels) return std::nullopt;
            first = false;
            continue;
        }
        if (is_type(type, "IDAT")) {
            // A single chunk is used where it lies in the input; copying starts only with a second
            // one. An empty first chunk is simply replaced by the next.
            if (idat.empty() && joined.empty()) {
                idat = {data, len};
            } else {
                if (joined.empty()) joined.assign(idat.begin(), idat.end());
                joined.insert(joined.end(), data, data + len);
            }
            in_idat = true;
            continue;
        }
        // This must come before the IEND test below, which would otherwise refuse every file whose
        // image data is followed directly by IEND.
        if (in_idat) {
            idat_done = true;  // the image data ended; nothing after it matters
            break;
        }
        if (is_type(type, "PLTE")) {
            if (palette_entries >= 0 || len % 3 != 0 || len == 0 || len > 256 * 3) return std::nullopt;
            if (colour == 0 || colour == 4) return std::nullopt;  // a palette in a grey picture
            std::memcpy(palette, data, len);
            palette_entries = static_cast<int>(len / 3);
            continue;
        }
        if (is_type(type, "IEND")) return std::nullopt;  // no image data
        // Any other critical chunk is beyond this decoder; ancillary ones
        // (tRNS, gAMA, text, ...) change nothing libpng would give us here.
        if ((type[0] & 0x20) == 0) return std::nullopt;
    }
    if (!joined.empty()) idat = joined;
    if (colour == 3 && palette_entries < 0) return std::nullopt;

    const int channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 3 ? 1 : colour == 4 ? 2 : 4;
    const int out_channels = (colour == 0 || colour == 4) ? 1 : 3;
    const std::size_t stride = std::size_t(width) * channels;
    // Each row is preceded by its filter byte: a 3 by 2 RGB picture has a stride of 9 and needs 20
    // bytes.
    const std::size_t raw_size = (stride + 1) * height;

    std::unique_ptr<std::uint8_t[]> raw(new (std::nothrow) std::uint8_t[raw_size]);
    if (!raw) return std::nullopt;
    Decompressor dec;
    if (!dec.d) return std::nullopt;
    std::size_t got = 0;
    // Inflating can also succeed with fewer bytes than asked for, so the count is compared too;
    // otherwise the last rows would be read uninitialised.
    if (libdeflate_zlib_decompress(dec.d, idat.data(), idat.size(), raw.get(), raw_size, &got) != LIBDEFLATE_SUCCESS ||
        got != raw_size) {
        return std::nullopt;
    }

    Picture out(static_cast<int>(width), static_cast<int>(height), out_channels);
    const std::uint8_t* prev = nullptr;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* line = raw.get() + (stride + 1) * y;
        std::uint8_t* row = line + 1;
        if (!unfilter_row(line[0], row, prev, stride, channels)) return std::nullopt;
        // Points into `raw`, not into the output, because filters work on the file's own samples,
        // including alpha and palette indices.
        prev = row;
        std::uint8_t* dst = out.row(static_cast<int>(y));
        switch (colour) {
            case 0:
            case 2: std::memcpy(dst, row, stride); break;
            case 4:
                for (std::uint32_t x = 0; x < width; ++x) dst[x] = row[2 * x];
                break;
            case 6:
                for (std::uint32_t x = 0; x < width; ++x) {
                    dst[3 * x] = row[4 * x];
                    dst[3 * x + 1] = row[4 * x + 1];
                    dst[3 * x + 2] = row[4 * x + 2];
                }
                break;
            case 3:
                for (std::uint32_t x = 0; x < width; ++x) {
                    const int i = row[x];
                    if (i >= palette_entries) return std::nullopt;  // libpng's business
                    std::memcpy(dst + 3 * x, palette + 3 * i, 3);
                }
                break;
        }
    }
    return out;
}

}  // namespace tovik::image
