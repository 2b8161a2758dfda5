#include "image/jpeg_split.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "util/parallel.h"

namespace tovik::image::jpeg_split {

namespace {

constexpr int kFastBits = 9;
constexpr int kAcBits = 12;
constexpr int kMaxBlocksPerMcu = 10;
// Block starts each thread remembers from the start of its share; the
// parse from the known state before it must meet one of them.
constexpr std::size_t kRecords = 16384;
// Failed codes a guessed parse may meet before it is given up on.
constexpr std::size_t kMaxInvalid = 4096;
// Zero bytes after the entropy data: more than one block can read, so a
// parse near the end never leaves the buffer.
constexpr std::size_t kPadding = 1024;

// A Huffman table as the decoder reads it: a direct look-up for codes of
// up to kFastBits bits, the canonical ranges for longer ones, and each
// symbol's own code for writing the made-up row.
struct HuffTable {
    bool defined = false;
    std::array<std::uint16_t, 1u << kFastBits> fast{};  // (length << 8) | symbol; 0: longer code or none
    std::array<std::int32_t, 18> maxcode{};             // largest code of each length, -1 when none
    std::array<std::int32_t, 17> valoffset{};
    std::array<std::uint8_t, 256> values{};
    std::array<std::uint16_t, 256> code{};
    std::array<std::uint8_t, 256> length{};  // 0: the symbol has no code
    // For AC tables, by the next kAcBits bits: one or two codes with their
    // extra bits, when they fit. Bits 0-4: the first one's bits; 5-9: the
    // coefficients it advances (0 for the end of the block); 10-14 and
    // 15-19 the same for the second (no bits: none). 0: look it up the
    // long way.
    std::array<std::uint32_t, 1u << kAcBits> ac_pair{};
};

// Builds the canonical code from a table's counts and symbols, refusing
// what the decoder would refuse.
bool build_table(HuffTable& t, const std::uint8_t* counts, const std::uint8_t* symbols, int total, bool dc) {
    t = HuffTable{};
    std::copy(symbols, symbols + total, t.values.begin());
    std::uint32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 16; ++len) {
        const int n = counts[len - 1];
        t.valoffset[len] = k - static_cast<std::int32_t>(code);
        for (int i = 0; i < n; ++i, ++k, ++code) {
            const std::uint8_t sym = symbols[k];
            if (dc && sym > 15) return false;
            if (t.length[sym] == 0) {
                t.length[sym] = static_cast<std::uint8_t>(len);
                t.code[sym] = static_cast<std::uint16_t>(code);
            }
            if (len <= kFastBits) {
                const int shift = kFastBits - len;
                for (std::uint32_t j = 0; j < (1u << shift); ++j)
                    t.fast[(code << shift) | j] = static_cast<std::uint16_t>((len << 8) | sym);
            }
        }
        t.maxcode[len] = n > 0 ? static_cast<std::int32_t>(code) - 1 : -1;
        if (code > (1u << len)) return false;
        code <<= 1;
    }
    t.maxcode[17] = 0x7FFFFFFF;
    if (!dc) {
        std::array<std::uint16_t, 1u << kAcBits> one{};  // (advance << 5) | bits, as above
        for (int sym = 0; sym < 256; ++sym) {
            const int len = t.length[static_cast<std::size_t>(sym)];
            const int r = sym >> 4, size = sym & 15;
            if (len == 0 || len + size > kAcBits) continue;
            const int advance = size != 0 ? r + 1 : r == 15 ? 16 : 0;
            const auto entry = static_cast<std::uint16_t>(advance << 5 | (len + size));
            const int shift = kAcBits - len;
            const std::uint32_t first = static_cast<std::uint32_t>(t.code[static_cast<std::size_t>(sym)]) << shift;
            for (std::uint32_t j = 0; j < (1u << shift); ++j) one[first | j] = entry;
        }
        constexpr std::uint32_t kMask = (1u << kAcBits) - 1;
        for (std::uint32_t i = 0; i <= kMask; ++i) {
            const std::uint32_t a = one[i];
            if (a == 0) continue;
            const std::uint32_t bits = a & 31;
            std::uint32_t b = (a >> 5) != 0 && bits < kAcBits ? one[(i << bits) & kMask] : 0;
            if ((b & 31) > kAcBits - bits) b = 0;  // the second runs past the bits looked at
            t.ac_pair[i] = a | b << 10;
        }
    }
    t.defined = true;
    return true;
}

// The 64 bits from bit `pos` on, first bit highest; at least 57 of them real.
inline std::uint64_t peek(const std::uint8_t* data, std::uint64_t pos) {
    std::uint64_t v;
    std::memcpy(&v, data + (pos >> 3), sizeof v);
    return __builtin_bswap64(v) << (pos & 7);
}

inline bool decode(const HuffTable& t, std::uint64_t w, int& len, int& sym) {
    const std::uint32_t e = t.fast[w >> (64 - kFastBits)];
    if (e != 0) {
        len = static_cast<int>(e >> 8);
        sym = static_cast<int>(e & 0xFF);
        return true;
    }
    for (int l = kFastBits + 1; l <= 16; ++l) {
        const auto c = static_cast<std::int32_t>(w >> (64 - l));
        if (c <= t.maxcode[l]) {
            len = l;
            sym = t.values[static_cast<std::size_t>(c + t.valoffset[l])];
            return true;
        }
    }
    return false;
}

struct Component {
    int id = 0, h = 1, v = 1, dc = 0, ac = 0;
};

// What the headers say, for the one kind of file this splits.
struct Header {
    int width = 0, height = 0;
    std::vector<Component> comps;  // in the scan's order
    std::array<HuffTable, 4> dc, ac;
    std::size_t sof_height_at = 0;
    std::size_t data_begin = 0;
    int mcu_width = 0, mcu_height = 0, mcus_per_row = 0, mcu_rows = 0;
    int blocks_per_mcu = 0;
    std::array<int, kMaxBlocksPerMcu> comp_of{};  // component of each block in an MCU
};

inline int be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

// On the heap: the tables take some 150 KB, which on the stack would stay
// resident in every pool thread that ever split a picture.
std::unique_ptr<Header> read_header(std::span<const std::uint8_t> f) {
    const std::size_t size = f.size();
    if (size < 4 || f[0] != 0xFF || f[1] != 0xD8) return nullptr;
    auto made = std::make_unique<Header>();
    Header& h = *made;
    std::vector<Component> frame;
    std::size_t pos = 2;
    for (;;) {
        if (pos >= size || f[pos] != 0xFF) return nullptr;
        while (pos < size && f[pos] == 0xFF) ++pos;
        if (pos + 2 >= size) return nullptr;
        const int marker = f[pos++];
        if (marker == 0xD8 || marker == 0xD9 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            return nullptr;
        const int len = be16(&f[pos]);
        if (len < 2 || pos + static_cast<std::size_t>(len) > size) return nullptr;
        const std::uint8_t* seg = &f[pos + 2];
        const int seglen = len - 2;
        switch (marker) {
            case 0xC0:
            case 0xC1: {
                if (!frame.empty() || seglen < 6 || seg[0] != 8) return nullptr;
                h.height = be16(seg + 1);
                h.width = be16(seg + 3);
                const int n = seg[5];
                if ((n != 1 && n != 3) || seglen < 6 + 3 * n || h.width == 0 || h.height == 0) return nullptr;
                for (int i = 0; i < n; ++i) {
                    Component c;
                    c.id = seg[6 + 3 * i];
                    c.h = seg[7 + 3 * i] >> 4;
                    c.v = seg[7 + 3 * i] & 15;
                    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return nullptr;
                    frame.push_back(c);
                }
                h.sof_height_at = pos + 3;
                break;
            }
            case 0xC4: {
                int at = 0;
                while (at < seglen) {
                    if (at + 17 > seglen) return nullptr;
                    const int tc = seg[at] >> 4, th = seg[at] & 15;
                    if (tc > 1 || th > 3) return nullptr;
                    int total = 0;
                    for (int i = 0; i < 16; ++i) total += seg[at + 1 + i];
                    if (total > 256 || at + 17 + total > seglen) return nullptr;
                    HuffTable& t = tc == 0 ? h.dc[static_cast<std::size_t>(th)] : h.ac[static_cast<std::size_t>(th)];
                    if (!build_table(t, seg + at + 1, seg + at + 17, total, tc == 0)) return nullptr;
                    at += 17 + total;
                }
                break;
            }
            case 0xDD:
                if (seglen < 2 || be16(seg) != 0) return nullptr;
                break;
            case 0xDA: {
                if (frame.empty() || seglen < 1) return nullptr;
                const int n = seg[0];
                if (n != static_cast<int>(frame.size()) || seglen < 1 + 2 * n + 3) return nullptr;
                for (int i = 0; i < n; ++i) {
                    const int id = seg[1 + 2 * i];
                    auto it = std::find_if(frame.begin(), frame.end(), [&](const Component& c) { return c.id == id; });
                    if (it == frame.end()) return nullptr;
                    Component c = *it;
                    c.dc = seg[2 + 2 * i] >> 4;
                    c.ac = seg[2 + 2 * i] & 15;
                    if (c.dc > 3 || c.ac > 3 || !h.dc[static_cast<std::size_t>(c.dc)].defined ||
                        !h.ac[static_cast<std::size_t>(c.ac)].defined)
                        return nullptr;
                    for (const Component& seen : h.comps)
                        if (seen.id == id) return nullptr;
                    h.comps.push_back(c);
                }
                const std::uint8_t* tail = seg + 1 + 2 * n;
                if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return nullptr;
                h.data_begin = pos + static_cast<std::size_t>(len);
                goto frame_done;
            }
            default:
                // Other frame types (progressive, lossless, arithmetic,
                // hierarchical), arithmetic conditioning and a line count
                // that comes after the scan: not for us.
                if ((marker >= 0xC2 && marker <= 0xCF) || marker == 0xDC) return nullptr;
                break;
        }
        pos += static_cast<std::size_t>(len);
    }
frame_done:
    int hmax = 1, vmax = 1;
    for (const Component& c : h.comps) {
        hmax = std::max(hmax, c.h);
        vmax = std::max(vmax, c.v);
    }
    if (h.comps.size() == 1) {
        // One component: its blocks, in rows, are the MCUs.
        h.mcu_width = h.mcu_height = 8;
        h.blocks_per_mcu = 1;
        h.comp_of[0] = 0;
    } else {
        for (const Component& c : h.comps)
            if (hmax % c.h != 0 || vmax % c.v != 0) return nullptr;
        h.mcu_width = 8 * hmax;
        h.mcu_height = 8 * vmax;
        int b = 0;
        for (std::size_t i = 0; i < h.comps.size(); ++i) {
            for (int k = 0; k < h.comps[i].h * h.comps[i].v; ++k) {
                if (b == kMaxBlocksPerMcu) return nullptr;
                h.comp_of[static_cast<std::size_t>(b++)] = static_cast<int>(i);
            }
        }
        h.blocks_per_mcu = b;
    }
    h.mcus_per_row = (h.width + h.mcu_width - 1) / h.mcu_width;
    h.mcu_rows = (h.height + h.mcu_height - 1) / h.mcu_height;
    return made;
}

// The entropy-coded data without its stuffed zero bytes, up to the end
// marker, which must be the next marker; then zero padding. Done in pieces
// on threads: each counts its stuffed bytes and looks for a marker, then
// each copies its bytes to where the counts before it put them.
struct Unstuffed {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;  // without the padding
};

std::optional<Unstuffed> unstuff(std::span<const std::uint8_t> f, std::size_t from, int pieces) {
    const std::uint8_t* base = f.data();
    const std::size_t end = f.size();
    if (from >= end) return std::nullopt;
    struct Piece {
        std::size_t begin = 0, end = 0;
        std::size_t stuffed = 0;           // stuffed zero bytes in the piece
        std::size_t marker = SIZE_MAX;     // the first marker's 0xFF in the piece
    };
    std::vector<Piece> parts(static_cast<std::size_t>(pieces));
    for (int i = 0; i < pieces; ++i) {
        parts[static_cast<std::size_t>(i)].begin = from + (end - from) * static_cast<std::size_t>(i) / pieces;
        parts[static_cast<std::size_t>(i)].end = from + (end - from) * static_cast<std::size_t>(i + 1) / pieces;
    }
    // A piece may start on the zero byte of a pair whose 0xFF ends the
    // piece before: that zero is this piece's to count and to skip.
    auto starts_on_stuffing = [&](std::size_t begin) { return begin > from && base[begin - 1] == 0xFF && base[begin] == 0x00; };
    run_parallel(pieces, [&](int i) {
        Piece& pc = parts[static_cast<std::size_t>(i)];
        const std::uint8_t* p = base + pc.begin;
        const std::uint8_t* stop = base + pc.end;
        if (p < stop && starts_on_stuffing(pc.begin)) {
            ++pc.stuffed;
            ++p;
        }
        while (p < stop) {
            const auto* q = static_cast<const std::uint8_t*>(std::memchr(p, 0xFF, static_cast<std::size_t>(stop - p)));
            if (q == nullptr) break;
            if (q + 1 < base + end && q[1] == 0x00) {
                if (q + 1 < stop) ++pc.stuffed;  // else the next piece's
                p = q + 2;
                continue;
            }
            pc.marker = static_cast<std::size_t>(q - base);
            break;
        }
    });
    std::size_t marker = SIZE_MAX, stuffed = 0;
    int last = 0;
    for (; last < pieces; ++last) {
        const Piece& pc = parts[static_cast<std::size_t>(last)];
        stuffed += pc.stuffed;
        if (pc.marker != SIZE_MAX) {
            marker = pc.marker;
            break;
        }
    }
    if (marker == SIZE_MAX) return std::nullopt;  // no end marker
    std::size_t r = marker + 1;
    while (r < end && base[r] == 0xFF) ++r;
    if (r == end || base[r] != 0xD9) return std::nullopt;

    Unstuffed out;
    out.size = marker - from - stuffed;
    out.data.reset(new std::uint8_t[out.size + kPadding]);
    std::memset(out.data.get() + out.size, 0, kPadding);
    std::vector<std::size_t> written_before(static_cast<std::size_t>(last) + 1, 0);
    for (int i = 1; i <= last; ++i)
        written_before[static_cast<std::size_t>(i)] = written_before[static_cast<std::size_t>(i - 1)] +
            (parts[static_cast<std::size_t>(i - 1)].end - parts[static_cast<std::size_t>(i - 1)].begin) -
            parts[static_cast<std::size_t>(i - 1)].stuffed;
    run_parallel(last + 1, [&](int i) {
        const Piece& pc = parts[static_cast<std::size_t>(i)];
        std::uint8_t* o = out.data.get() + written_before[static_cast<std::size_t>(i)];
        const std::uint8_t* p = base + pc.begin;
        const std::uint8_t* stop = base + std::min(pc.end, marker);
        if (p < stop && starts_on_stuffing(pc.begin)) ++p;
        while (p < stop) {
            const auto* q = static_cast<const std::uint8_t*>(std::memchr(p, 0xFF, static_cast<std::size_t>(stop - p)));
            if (q == nullptr) q = stop;
            std::memcpy(o, p, static_cast<std::size_t>(q - p));
            o += q - p;
            if (q == stop) break;
            *o++ = 0xFF;
            p = q + 2;  // the 0xFF and its zero byte
        }
    });
    return out;
}

// The whole stream, as the parse sees it.
struct Stream {
    const std::uint8_t* data = nullptr;
    std::uint64_t bits = 0;  // real ones, padding not counted
    int blocks_per_mcu = 0;
    std::array<const HuffTable*, kMaxBlocksPerMcu> dc{}, ac{};
    std::array<int, kMaxBlocksPerMcu> comp{};
};

// Parses the block at `pos` with the tables of MCU position `phase`.
inline bool parse_block(const Stream& s, std::uint64_t& pos, int phase, int& diff) {
    const std::uint8_t* data = s.data;
    std::uint64_t at = pos;
    std::uint64_t w = peek(data, at);  // the next bits, first one highest
    int used = 0;                      // bits taken from w since the peek
    int len = 0, sym = 0;
    if (!decode(*s.dc[static_cast<std::size_t>(phase)], w, len, sym)) return false;
    diff = 0;
    if (sym != 0) {
        const auto v = static_cast<std::int32_t>((w << len) >> (64 - sym));
        diff = v < (1 << (sym - 1)) ? v - ((1 << sym) - 1) : v;
    }
    used = len + sym;
    w <<= used;
    const HuffTable& ac = *s.ac[static_cast<std::size_t>(phase)];
    for (int k = 1; k < 64;) {
        // A peek holds at least 57 bits; a code and its extra bits take 31 at most.
        if (used > 26) {
            at += static_cast<std::uint64_t>(used);
            used = 0;
            w = peek(data, at);
        }
        const std::uint32_t e = ac.ac_pair[w >> (64 - kAcBits)];
        if (e != 0) {
            int bits = static_cast<int>(e & 31);
            const int advance = static_cast<int>((e >> 5) & 31);
            if (advance == 0) {
                used += bits;  // end of block
                break;
            }
            k += advance;
            const int second = static_cast<int>((e >> 10) & 31);
            if (second == 0 || k >= 64) {
                w <<= bits;
                used += bits;
                continue;
            }
            bits += second;
            w <<= bits;
            used += bits;
            const int advance2 = static_cast<int>((e >> 15) & 31);
            if (advance2 == 0) break;
            k += advance2;
            continue;
        }
        if (!decode(ac, w, len, sym)) return false;
        const int r = sym >> 4, size = sym & 15;
        w <<= len + size;
        used += len + size;
        if (size != 0) {
            k += r + 1;
        } else {
            if (r != 15) break;
            k += 16;
        }
    }
    pos = at + static_cast<std::uint64_t>(used);
    return true;
}

using Sums = std::array<std::int64_t, 4>;  // DC differences per component

struct Record {
    std::uint64_t pos = 0;
    std::uint64_t count = 0;  // blocks parsed before this one
    Sums dc{};
    int phase = 0;
};

// What one thread learns of its share from a guessed start.
struct Share {
    std::uint64_t from = 0, to = 0;
    std::vector<Record> records;
    struct Failure {
        std::uint64_t pos = 0, count = 0;  // where a block's code failed, and the blocks before it
    };
    std::vector<Failure> invalid;
    bool too_many_invalid = false;
    std::uint64_t end_pos = 0;
    int end_phase = 0;
    std::uint64_t blocks = 0;
    Sums dc{};
};

void scan_share(const Stream& s, Share& sh) {
    std::uint64_t pos = sh.from, count = 0;
    int phase = 0;
    Sums dc{};
    sh.records.reserve(kRecords);
    while (pos < sh.to) {
        if (sh.records.size() < kRecords) sh.records.push_back({pos, count, dc, phase});
        int diff = 0;
        const std::uint64_t block_start = pos;
        if (!parse_block(s, pos, phase, diff)) {
            // A wrong guess (or damage): guess again one bit on.
            sh.invalid.push_back({block_start, count});
            if (sh.invalid.size() > kMaxInvalid) {
                sh.too_many_invalid = true;
                return;
            }
            pos = block_start + 1;
            phase = 0;
            continue;
        }
        dc[static_cast<std::size_t>(s.comp[static_cast<std::size_t>(phase)])] += diff;
        if (++phase == s.blocks_per_mcu) phase = 0;
        ++count;
    }
    sh.end_pos = pos;
    sh.end_phase = phase;
    sh.blocks = count;
    sh.dc = dc;
}

// The parse from a share's end, known to be right, into the next share
// until it meets one of that share's block starts.
struct Meeting {
    bool found = false;
    std::size_t record = 0;
    std::uint64_t blocks = 0;  // parsed on the way
    Sums dc{};
};

Meeting meet(const Stream& s, const Share& mine, const Share& next) {
    Meeting m;
    std::uint64_t pos = mine.end_pos;
    int phase = mine.end_phase;
    std::size_t r = 0;
    for (;;) {
        while (r < next.records.size() && next.records[r].pos < pos) ++r;
        if (r == next.records.size() || pos > s.bits) return m;
        if (next.records[r].pos == pos && next.records[r].phase == phase) {
            m.found = true;
            m.record = r;
            return m;
        }
        int diff = 0;
        if (!parse_block(s, pos, phase, diff)) return m;
        m.dc[static_cast<std::size_t>(s.comp[static_cast<std::size_t>(phase)])] += diff;
        if (++phase == s.blocks_per_mcu) phase = 0;
        ++m.blocks;
    }
}

// A block start on the true parse.
struct State {
    std::uint64_t pos = 0;
    std::uint64_t block = 0;  // blocks before it in the whole scan
    Sums pred{};              // each component's DC predictor there
};

// From a true state, parses on to the start of block `target`.
bool advance(const Stream& s, State& st, std::uint64_t target) {
    int phase = static_cast<int>(st.block % static_cast<std::uint64_t>(s.blocks_per_mcu));
    while (st.block < target) {
        if (st.pos >= s.bits) return false;
        int diff = 0;
        if (!parse_block(s, st.pos, phase, diff)) return false;
        st.pred[static_cast<std::size_t>(s.comp[static_cast<std::size_t>(phase)])] += diff;
        if (++phase == s.blocks_per_mcu) phase = 0;
        ++st.block;
    }
    return true;
}

int category(std::int64_t v) {
    std::uint64_t a = static_cast<std::uint64_t>(v < 0 ? -v : v);
    int n = 0;
    while (a != 0) {
        ++n;
        a >>= 1;
    }
    return n;
}

// DC differences that take a predictor from 0 to `target` in at most
// `slots` blocks, with the categories the table has codes for.
std::optional<std::vector<std::int32_t>> dc_steps(const HuffTable& t, std::int64_t target, std::size_t slots) {
    std::vector<std::int32_t> steps;
    std::int64_t left = target;
    while (left != 0) {
        if (steps.size() == slots) return std::nullopt;
        const std::int64_t mag = left < 0 ? -left : left;
        int best = 0;
        for (int c = std::min(category(mag), 15); c >= 1; --c) {
            if (t.length[static_cast<std::size_t>(c)] != 0) {
                best = c;
                break;
            }
        }
        if (best == 0) return std::nullopt;
        const std::int64_t step = std::min<std::int64_t>(mag, (std::int64_t{1} << best) - 1);
        if (category(step) != best) return std::nullopt;
        steps.push_back(static_cast<std::int32_t>(left < 0 ? -step : step));
        left -= steps.back();
    }
    return steps;
}

// Writes bits into a buffer big enough for them, stuffing a zero byte
// after each 0xFF.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t* out) : out_(out) {}
    std::uint8_t* end() const { return out_; }
    void put(std::uint32_t bits, int len) {
        acc_ = (acc_ << len) | (bits & ((std::uint64_t{1} << len) - 1));
        n_ += len;
        while (n_ >= 8) {
            n_ -= 8;
            byte(static_cast<std::uint8_t>(acc_ >> n_));
        }
    }
    // Bits [from, to) of unstuffed data.
    void copy(const std::uint8_t* data, std::uint64_t from, std::uint64_t to) {
        while (from < to && (from & 7) != 0) {
            put((data[from >> 3] >> (7 - (from & 7))) & 1u, 1);
            ++from;
        }
        while (from + 32 <= to) {
            std::uint32_t v;
            std::memcpy(&v, data + (from >> 3), sizeof v);
            acc_ = (acc_ << 32) | __builtin_bswap32(v);
            const auto four = static_cast<std::uint32_t>(acc_ >> n_);
            // No 0xFF among the four bytes: written as they are.
            const std::uint32_t inv = ~four;
            if (((inv - 0x01010101u) & ~inv & 0x80808080u) == 0) {
                const std::uint32_t be = __builtin_bswap32(four);
                std::memcpy(out_, &be, sizeof be);
                out_ += 4;
            } else {
                for (int k = 3; k >= 0; --k) byte(static_cast<std::uint8_t>(four >> (8 * k)));
            }
            from += 32;
        }
        while (from < to) {
            put((data[from >> 3] >> (7 - (from & 7))) & 1u, 1);
            ++from;
        }
    }
    void finish() {
        if (n_ > 0) put((1u << (8 - n_)) - 1, 8 - n_);
    }

private:
    void byte(std::uint8_t b) {
        *out_++ = b;
        if (b == 0xFF) *out_++ = 0;
    }
    std::uint8_t* out_;
    std::uint64_t acc_ = 0;
    int n_ = 0;  // bits in acc_ not yet written, fewer than 8 between calls
};

}  // namespace


std::optional<std::vector<std::uint8_t>> unstuffed_data(std::span<const std::uint8_t> file, std::size_t from, int pieces) {
    auto clean = unstuff(file, from, pieces);
    if (!clean) return std::nullopt;
    return std::vector<std::uint8_t>(clean->data.get(), clean->data.get() + clean->size);
}

std::optional<Plan> split(std::span<const std::uint8_t> file, int pieces) {
    if (pieces < 2) return std::nullopt;
    auto header = read_header(file);
    if (!header) return std::nullopt;
    const Header& h = *header;
    auto clean = unstuff(file, h.data_begin, pieces);
    if (!clean) return std::nullopt;

    Stream s;
    s.data = clean->data.get();
    s.bits = static_cast<std::uint64_t>(clean->size) * 8;
    s.blocks_per_mcu = h.blocks_per_mcu;
    for (int b = 0; b < h.blocks_per_mcu; ++b) {
        const Component& c = h.comps[static_cast<std::size_t>(h.comp_of[static_cast<std::size_t>(b)])];
        s.dc[static_cast<std::size_t>(b)] = &h.dc[static_cast<std::size_t>(c.dc)];
        s.ac[static_cast<std::size_t>(b)] = &h.ac[static_cast<std::size_t>(c.ac)];
        s.comp[static_cast<std::size_t>(b)] = h.comp_of[static_cast<std::size_t>(b)];
    }
    const std::uint64_t blocks_per_row = static_cast<std::uint64_t>(h.mcus_per_row) * h.blocks_per_mcu;
    const std::uint64_t total_blocks = blocks_per_row * static_cast<std::uint64_t>(h.mcu_rows);
    // Each share should hold a few MCU rows at least.
    pieces = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(pieces), h.mcu_rows / 4));
    if (pieces < 2) return std::nullopt;

    // Each thread parses its share from a guess; then each carries on into
    // the next share until the two parses meet.
    std::vector<Share> shares(static_cast<std::size_t>(pieces));
    for (int i = 0; i < pieces; ++i) {
        shares[static_cast<std::size_t>(i)].from = s.bits * static_cast<std::uint64_t>(i) / pieces;
        shares[static_cast<std::size_t>(i)].to = s.bits * static_cast<std::uint64_t>(i + 1) / pieces;
    }
    run_parallel(pieces, [&](int i) { scan_share(s, shares[static_cast<std::size_t>(i)]); });
    for (const Share& sh : shares)
        if (sh.too_many_invalid) return std::nullopt;
    std::vector<Meeting> meetings(static_cast<std::size_t>(pieces - 1));
    run_parallel(pieces - 1, [&](int i) {
        meetings[static_cast<std::size_t>(i)] = meet(s, shares[static_cast<std::size_t>(i)], shares[static_cast<std::size_t>(i + 1)]);
    });

    // The true state where each share's parse became right, share by share.
    // A failed code after that point is damage: the caller's decoder deals
    // with it, in one piece.
    std::vector<State> known(static_cast<std::size_t>(pieces));
    std::size_t record = 0;  // of share i where its parse became right
    for (int i = 0; i < pieces; ++i) {
        const Share& sh = shares[static_cast<std::size_t>(i)];
        const Record start = i == 0 ? Record{} : sh.records[record];
        const State& st = known[static_cast<std::size_t>(i)];
        if (st.block >= total_blocks) return std::nullopt;
        const std::uint64_t remaining = total_blocks - st.block;
        for (const Share::Failure& f : sh.invalid)
            if (f.pos >= start.pos && f.count - start.count < remaining) return std::nullopt;
        const std::uint64_t blocks_to_end = sh.blocks - start.count;
        if (i == pieces - 1) {
            if (blocks_to_end < remaining) return std::nullopt;  // the data ends early
            break;
        }
        const Meeting& m = meetings[static_cast<std::size_t>(i)];
        if (!m.found) return std::nullopt;
        const Share& next = shares[static_cast<std::size_t>(i + 1)];
        State& nx = known[static_cast<std::size_t>(i + 1)];
        nx.pos = next.records[m.record].pos;
        nx.block = st.block + blocks_to_end + m.blocks;
        for (std::size_t c = 0; c < 4; ++c) nx.pred[c] = st.pred[c] + (sh.dc[c] - start.dc[c]) + m.dc[c];
        if (nx.block % static_cast<std::uint64_t>(h.blocks_per_mcu) !=
            static_cast<std::uint64_t>(next.records[m.record].phase))
            return std::nullopt;
        record = m.record;
    }

    // Strip k > 0 starts at the first MCU row after share k's known state;
    // that row is context, its output starts one row later.
    struct Start {
        int row = 0;
        State at_row;             // at `row`
        std::uint64_t end_pos = 0;  // at row + 2: where the strip before it can stop
    };
    std::vector<std::optional<Start>> found(static_cast<std::size_t>(pieces));
    std::vector<char> failed(static_cast<std::size_t>(pieces), 0);
    run_parallel(pieces - 1, [&](int n) {
        const std::size_t i = static_cast<std::size_t>(n) + 1;
        State st = known[i];
        const std::uint64_t row = (st.block + blocks_per_row - 1) / blocks_per_row;
        if (row < 2 || row + 2 > static_cast<std::uint64_t>(h.mcu_rows)) return;
        Start start;
        start.row = static_cast<int>(row);
        if (!advance(s, st, row * blocks_per_row)) {
            failed[i] = 1;
            return;
        }
        start.at_row = st;
        if (row + 2 == static_cast<std::uint64_t>(h.mcu_rows)) {
            start.end_pos = s.bits;
        } else {
            if (!advance(s, st, (row + 2) * blocks_per_row)) {
                failed[i] = 1;
                return;
            }
            start.end_pos = st.pos;
        }
        found[i] = start;
    });
    std::vector<Start> starts;
    starts.push_back({});  // the file's own start
    for (std::size_t i = 1; i < found.size(); ++i) {
        if (failed[i]) return std::nullopt;
        if (found[i] && found[i]->row >= starts.back().row + 2) starts.push_back(*found[i]);
    }
    if (starts.size() < 2) return std::nullopt;

    Plan plan;
    plan.mcu_height = h.mcu_height;
    plan.mcu_rows = h.mcu_rows;
    plan.strips.resize(starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
        Strip& strip = plan.strips[k];
        strip.first_row = k == 0 ? 0 : starts[k].row + 1;
        strip.end_row = k + 1 < starts.size() ? starts[k + 1].row + 1 : h.mcu_rows;
        strip.skip_rows = k == 0 ? 0 : 2;
    }

    // The made-up row's DC steps, per strip and component.
    std::vector<std::array<std::vector<std::int32_t>, 4>> steps(starts.size());
    for (std::size_t k = 1; k < starts.size(); ++k) {
        for (std::size_t c = 0; c < h.comps.size(); ++c) {
            const std::size_t slots = static_cast<std::size_t>(h.mcus_per_row) *
                                      (h.comps.size() == 1 ? 1 : static_cast<std::size_t>(h.comps[c].h * h.comps[c].v));
            const HuffTable& table = h.dc[static_cast<std::size_t>(h.comps[c].dc)];
            if (table.length[0] == 0) return std::nullopt;  // no code for a zero difference
            auto made = dc_steps(table, starts[k].at_row.pred[c], slots);
            if (!made) return std::nullopt;
            steps[k][c] = std::move(*made);
        }
        for (const Component& c : h.comps)
            if (h.ac[static_cast<std::size_t>(c.ac)].length[0] == 0) return std::nullopt;  // no end-of-block code
    }

    // Each strip's JPEG: the file's headers with the strip's height, the
    // made-up row, then the strip's own bits and an end marker.
    run_parallel(static_cast<int>(starts.size()) - 1, [&](int i) {
        const std::size_t k = static_cast<std::size_t>(i) + 1;
        Strip& strip = plan.strips[k];
        const int rows = (k + 1 < starts.size() ? starts[k + 1].row + 2 : h.mcu_rows) - starts[k].row;
        const std::uint64_t from = starts[k].at_row.pos;
        const std::uint64_t to = k + 1 < starts.size() ? starts[k + 1].end_pos : s.bits;
        int height = (1 + rows) * h.mcu_height;
        if (starts[k].row + rows == h.mcu_rows) height = h.height - (starts[k].row - 1) * h.mcu_height;
        // Stuffing at most doubles the bytes; the made-up row takes a few
        // bytes an MCU.
        const std::size_t room = h.data_begin + static_cast<std::size_t>((to - from) / 8 + 1) * 2 +
                                 static_cast<std::size_t>(h.mcus_per_row) * h.blocks_per_mcu * 16 + 16;
        strip.jpeg.reset(new std::uint8_t[room]);
        std::uint8_t* out = strip.jpeg.get();
        std::memcpy(out, file.data(), h.data_begin);
        out[h.sof_height_at] = static_cast<std::uint8_t>(height >> 8);
        out[h.sof_height_at + 1] = static_cast<std::uint8_t>(height & 0xFF);
        BitWriter bits(out + h.data_begin);
        std::array<std::size_t, 4> used{};
        for (int m = 0; m < h.mcus_per_row; ++m) {
            for (int b = 0; b < h.blocks_per_mcu; ++b) {
                const auto c = static_cast<std::size_t>(h.comp_of[static_cast<std::size_t>(b)]);
                const HuffTable& dc = h.dc[static_cast<std::size_t>(h.comps[c].dc)];
                const HuffTable& ac = h.ac[static_cast<std::size_t>(h.comps[c].ac)];
                const std::int32_t d = used[c] < steps[k][c].size() ? steps[k][c][used[c]++] : 0;
                const int cat = category(d);
                bits.put(dc.code[static_cast<std::size_t>(cat)], dc.length[static_cast<std::size_t>(cat)]);
                if (cat > 0) bits.put(static_cast<std::uint32_t>(d >= 0 ? d : d + (1 << cat) - 1), cat);
                bits.put(ac.code[0], ac.length[0]);
            }
        }
        bits.copy(s.data, from, to);
        bits.finish();
        std::uint8_t* e = bits.end();
        *e++ = 0xFF;
        *e++ = 0xD9;
        strip.size = static_cast<std::size_t>(e - out);
    });
    return plan;
}

}  // namespace tovik::image::jpeg_split
