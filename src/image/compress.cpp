/*
 * Turns a Base64 picture into a small JPEG, again as Base64, and reports its size and the saving.
 * compress_image drives it all: the text is decoded, the leading bytes select a codec, the pixels
 * are scaled to two sizes, and choose_jpeg goes through kAttempts until a result meets kSizeGoal,
 * keeping the smallest if none does. The codecs behind image/codec.h do the format work, while the
 * checks on what may be encoded are made here. Failures travel as Result errors; running out of
 * memory travels as std::bad_alloc, which compress_image turns into an error at the end.
 */
#include "image/compress.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "image/codec.h"
#include "platform/cpu.h"
#include "util/parallel.h"

namespace tovik::image {
namespace {

// Each prefix is added in one place, this one in compress_image and the next in encode_jpeg, so
// the inner functions return bare messages.
constexpr const char* kBase64Prefix = "base64 解码失败: ";
constexpr const char* kEncodePrefix = "JPEG 编码失败: ";

using codec::decode_error;
using codec::size_text;

// ---------------------------------------------------------------------------
// Base64, standard alphabet, strict: canonical "=" padding required, nothing
// else (no white space, no line breaks, no data-URL prefix).

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit value, or to 0xFF when it is outside the alphabet, '=' included.
// Valid values stop at 63, so the top bit is set only for invalid characters; decode_base64 relies
// on that.
struct DecodeTable {
    std::uint8_t v[256];
    constexpr DecodeTable() : v() {
        for (auto& x : v) x = 0xFF;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
};
constexpr DecodeTable kDecode;

// Visible ASCII is quoted; everything else, the space included, is shown in hex, so a line break
// at offset 76 reads "invalid character 0x0a at offset 76".
std::string describe_char(char c, std::size_t at) {
    auto u = static_cast<unsigned char>(c);
    std::string s = "invalid character ";
    if (u >= 0x21 && u < 0x7F) {
        s += '\'';
        s += c;
        s += '\'';
    } else {
        static const char hex[] = "0123456789abcdef";
        s += "0x";
        s += hex[u >> 4];
        s += hex[u & 15];
    }
    return s + " at offset " + std::to_string(at);
}

// Characters of Base64 text that make a band worth a thread of its own.
constexpr std::size_t kBase64Band = 4u << 20;

Result<std::vector<std::uint8_t>> decode_base64(std::string_view s) {
    const std::size_t n = s.size();
    if (n % 4 != 0) return make_error("length " + std::to_string(n) + " is not a multiple of 4");
    // Empty text is a success with no bytes. The return also protects the lines below, which read
    // the last two characters and subtract 4 from `n`.
    if (n == 0) return std::vector<std::uint8_t>();
    // "QUI=" gives 1 and "QQ==" gives 2. More than two '=' still counts as 2, so in "A===" the
    // second character is looked up as data and rejected.
    const std::size_t pad = s[n - 1] != '=' ? 0 : s[n - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(n / 4 * 3 - pad);
    prefault_parallel(out.data(), out.capacity());
    // Stays within the reserved capacity, so the buffer does not move. The full size must be set
    // before decoding, because the bands write through raw pointers into their own parts.
    out.resize(n / 4 * 3 - pad);
    // Names the first invalid character in a range already known to hold one. The slow search is
    // thus paid only on failure.
    auto bad = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; ++at)
            if (kDecode.v[static_cast<unsigned char>(s[at])] == 0xFF) return make_error(describe_char(s[at], at));
        return make_error("invalid data");
    };
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    // Every group but the last has four data characters. Invalid ones map to
    // 0xFF, so one test per group finds them. Gives the first bad group's
    // offset, or npos.
    auto groups = [&](std::size_t from, std::size_t to) {
        // Four characters make three bytes, so a band starting at character 8 writes from byte 6.
        // Bands that begin on group borders never touch each other's output.
        std::uint8_t* o = out.data() + from / 4 * 3;
        for (std::size_t i = from; i < to; i += 4, o += 3) {
            const std::uint32_t a = kDecode.v[in[i]], b = kDecode.v[in[i + 1]], c = kDecode.v[in[i + 2]],
                                d = kDecode.v[in[i + 3]];
            if ((a | b | c | d) & 0x80) return i;
            // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
            const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
            o[0] = static_cast<std::uint8_t>(bits >> 16);
            o[1] = static_cast<std::uint8_t>(bits >> 8);
            o[2] = static_cast<std::uint8_t>(bits);
        }
        return std::string_view::npos;
    };
    // The last group is kept apart since only it may hold padding; `groups` would reject the '='.
    // With four characters in all, `body` is 0 and the loop has nothing to do.
    const std::size_t body = n - 4;
    // A big picture's text is decoded in bands side by side.
    const int bands = static_cast<int>(
        std::clamp<std::size_t>(std::min<std::size_t>(platform::usable_cores(), body / kBase64Band), 1, 8));
    // One slot per band, so the threads share no variable they write. The band count is the number
    // of whole 4 MiB units, limited by the cores and to 1..8: 10 MiB of text gets at most 2.
    std::vector<std::size_t> first_bad(static_cast<std::size_t>(bands), std::string_view::npos);
    run_parallel(bands, [&](int k) {
        // Divides in units of groups and multiplies by 4 last, so that every edge falls on a group
        // border. A body of 100 characters in 3 bands splits at 32 and 64.
        auto edge = [&](int j) { return body / 4 * static_cast<std::size_t>(j) / static_cast<std::size_t>(bands) * 4; };
        first_bad[static_cast<std::size_t>(k)] = groups(edge(k), edge(k + 1));
    });
    // npos is the largest size_t, so the minimum is the earliest bad group if there is one. The
    // error is therefore the same however many bands ran.
    if (const std::size_t at = *std::min_element(first_bad.begin(), first_bad.end()); at != std::string_view::npos)
        return bad(at, at + 4);
    std::uint8_t* o = out.data() + body / 4 * 3;
    // The last group: 4 - pad data characters, then the padding.
    std::uint32_t v[4] = {0, 0, 0, 0};
    // Padded places keep the value 0 in `v`, so the joining below works for every pad.
    for (std::size_t k = 0; k < 4 - pad; ++k) {
        v[k] = kDecode.v[in[body + k]];
        if (v[k] == 0xFF) return bad(body + k, body + k + 1);
    }
    // Canonical padding: the bits after the last whole byte must be zero.
    if ((pad == 2 && (v[1] & 0x0F) != 0) || (pad == 1 && (v[2] & 0x03) != 0)) {
        // "QQ==" passes, as Q is 16 and its low four bits are zero. "QR==" would give the same
        // byte, but R is 17, so it is refused with offset 1, the last data character.
        return make_error("non-canonical padding: trailing bits at offset " + std::to_string(n - pad - 1) +
                          " are not zero");
    }
    const std::uint32_t bits = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    o[0] = static_cast<std::uint8_t>(bits >> 16);
    if (pad < 2) o[1] = static_cast<std::uint8_t>(bits >> 8);
    if (pad < 1) o[2] = static_cast<std::uint8_t>(bits);
    return out;
}

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Rounds up to whole groups: 5 bytes need 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as an addition because `size() - 3` would wrap around for inputs shorter than three
    // bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t b = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += kAlphabet[b >> 18];
        out += kAlphabet[(b >> 12) & 63];
        out += kAlphabet[(b >> 6) & 63];
        out += kAlphabet[b & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        // The missing bytes count as zero, which leaves the unused bits zero as decode_base64
        // demands. The single byte 0x4D becomes "TQ==".
        std::uint32_t b = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += kAlphabet[b >> 18];
        out += kAlphabet[(b >> 12) & 63];
        out += rest == 2 ? kAlphabet[(b >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Grey plus alpha to grey, RGBA to RGB; no blending.
Picture without_alpha(const Picture& p) {
    // Meant for two or four channels only, which encode_jpeg makes sure of. The colour of a fully
    // transparent pixel is kept as it is stored.
    const int to = p.channels == 2 ? 1 : 3;
    Picture out(p.width, p.height, to);
    const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < to; ++c) out.pixels[i * to + c] = p.pixels[i * p.channels + c];
    return out;
}

// Fills ready[from..] with encode(i), one thread per attempt (this one
// included). Where no thread can be had the attempt is left to the caller.
template <class Slots, class Encode>
void encode_side_by_side(Slots& ready, std::size_t from, const Encode& encode) {
    std::vector<std::thread> helpers;
    std::atomic<bool> out_of_memory{false};
    auto run = [&](std::size_t i) {
        try {
            // Each run writes only its own slot, so the slots need no lock. A slot left null means
            // "not encoded", while a failed encoding is a filled slot holding an error.
            ready[i] = std::make_unique<std::invoke_result_t<const Encode&, std::size_t>>(encode(i));
        } catch (const std::bad_alloc&) {
            // An exception that leaves a thread's function ends the program. It is noted here
            // instead and thrown again on the calling thread once all helpers are joined.
            out_of_memory = true;
        }
    };
    for (std::size_t i = from + 1; i < ready.size(); ++i) {
        try {
            helpers.emplace_back(run, i);
        } catch (const std::system_error&) {
            // The remaining slots stay null, and compress_image encodes those itself if their turn
            // comes.
            break;
        }
    }
    // Runs after the helpers are started, so this thread works beside them.
    run(from);
    // The helpers use `run`, `ready` and `encode` by reference, so they must all have ended before
    // this function returns or throws.
    for (auto& t : helpers) t.join();
    if (out_of_memory) throw std::bad_alloc();
}

}  // namespace

// ---------------------------------------------------------------------------

Size fit_within(Size size, int box) {
    // The tighter side decides: 4000x3000 in a box of 1600 gives 0.4 and so 1600x1200. The ratio
    // may exceed 1, which enlarges: 50x25 in a box of 100 becomes 100x50. Both sides must be above
    // zero.
    const double ratio = std::min(static_cast<double>(box) / size.width, static_cast<double>(box) / size.height);
    auto side = [&](int v) {
        const double r = std::round(static_cast<double>(v) * ratio);  // halves away from zero
        // Keeps very thin pictures alive: 5000x1 in a box of 1000 would round its height to 0.
        return r < 1.0 ? 1 : static_cast<int>(r);
    };
    return {side(size.width), side(size.height)};
}

Format sniff_format(std::span<const std::uint8_t> b) {
    auto starts = [&](std::initializer_list<std::uint8_t> sig, std::size_t at = 0) {
        // Input shorter than the signature is no match, so short or empty data ends as Unknown and
        // nothing is read past the end.
        if (b.size() < at + sig.size()) return false;
        return std::equal(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    };
    if (starts({0xFF, 0xD8, 0xFF})) return Format::Jpeg;
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::Png;
    // RIFF is a general container also used for sound and video, so the type at byte 8 is needed
    // too. Bytes 4 to 7 hold a length and are not looked at.
    if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return Format::WebP;
    if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return Format::Gif;
    if (starts({'B', 'M'})) return Format::Bmp;
    return Format::Unknown;
}

Result<DecodedPicture> decode_picture(std::span<const std::uint8_t> bytes, int fit_box) {
    switch (sniff_format(bytes)) {
        // Only the JPEG decoder is told the box, so only there can the picture come back smaller
        // than its declared size.
        case Format::Jpeg: return codec::decode_jpeg(bytes, fit_box);
        case Format::Png: return codec::decode_png(bytes);
        case Format::WebP: return codec::decode_webp(bytes);
        case Format::Gif: return decode_error("GIF pictures are not supported");
        case Format::Bmp: return decode_error("BMP pictures are not supported");
        case Format::Unknown: break;
    }
    return decode_error(bytes.empty() ? "no data" : "the image format could not be determined");
}

Result<std::vector<std::uint8_t>> encode_jpeg(const Picture& picture, int quality) {
    auto fail = [](std::string_view what) { return make_error(std::string(kEncodePrefix).append(what)); };
    if (quality < 1 || quality > 100) return fail("quality " + std::to_string(quality) + " is not in 1..100");
    if (picture.width <= 0 || picture.height <= 0) return fail("picture has no pixels");
    if (picture.width > codec::kMaxJpegSide || picture.height > codec::kMaxJpegSide)
        return fail("picture of " + size_text({picture.width, picture.height}) + " is too large for JPEG");
    // Guards the codec, which reads whole rows by width and channels without checking the buffer.
    // The first cast makes the entire product a size_t.
    if (picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height * picture.channels)
        return fail("pixel buffer does not match the picture's size");
    // The recursion goes one level deep, since without_alpha returns one or three channels; the
    // error prefix is thus added only once.
    if (picture.channels == 2 || picture.channels == 4) return encode_jpeg(without_alpha(picture), quality);
    if (picture.channels != 1 && picture.channels != 3)
        return fail("pictures with " + std::to_string(picture.channels) + " channels cannot be encoded");

    auto out = codec::encode_jpeg_pixels(picture, quality);
    if (!out) return fail(out.error());
    return out;
}

// Calls `encode` in the order of kAttempts, once per attempt, and stops at the first result within
// the goal. compress_image counts the calls and depends on this order. With a goal of 100 and
// three attempts of 150, 120 and 130 bytes, all are tried and the 120 is returned.
Result<ChosenJpeg> choose_jpeg(const AttemptEncoder& encode) {
    ChosenJpeg best;
    bool have_best = false;
    for (std::size_t i = 0; i < kAttempts.size(); ++i) {
        auto jpeg = encode(kAttempts[i]);
        // An error ends the search even if an earlier attempt had produced a usable JPEG.
        if (!jpeg) return make_error(jpeg.error());
        const std::uint64_t size = jpeg->size();
        best.sizes.push_back(size);
        // A strict comparison, so of two equal sizes the earlier attempt is kept. `size` was read
        // beforehand because the move empties `jpeg`.
        if (!have_best || size < best.bytes.size()) {
            best.bytes = std::move(*jpeg);
            best.attempt = i;
            have_best = true;
        }
        if (size <= kSizeGoal) {
            // This one is within the goal; it is also the best so far, since
            // every earlier attempt was above it.
            break;
        }
    }
    return best;
}

Result<CompressedImage> compress_image(std::string_view base64, CompressionTrace* trace) {
    try {
        auto bytes = decode_base64(base64);
        if (!bytes) return make_error(kBase64Prefix + bytes.error());
        // Counts the picture's bytes, not the Base64 text, and must be read before the buffer is
        // emptied below.
        const std::uint64_t input_length = bytes->size();

        auto decoded = decode_picture(*bytes, kFirstBox);
        if (!decoded) return make_error(decoded.error());
        // The encoded bytes are not needed any more; give their memory back
        // before the copies are made.
        std::vector<std::uint8_t>().swap(*bytes);

        const Size declared = decoded->declared;
        const Size decoded_size{decoded->picture.width, decoded->picture.height};
        // Worked out from the declared size, so the result does not depend on how far the decoder
        // already shrank the picture. The test is needed because fit_within would enlarge one that
        // is smaller than the box.
        const Size first_size =
            declared.width <= kFirstBox && declared.height <= kFirstBox ? declared : fit_within(declared, kFirstBox);
        // When no scaling is needed the pixels are moved, not copied. `decoded_size` is taken
        // earlier for this reason.
        Picture first = decoded_size == first_size
                            ? std::move(decoded->picture)
                            : resize_lanczos3(decoded->picture, first_size.width, first_size.height);
        // Frees the decoded pixels before the second size is made, which lowers the peak memory.
        decoded->picture = Picture();
        const Size second_size = fit_within({first.width, first.height}, kSecondBox);
        // Scaled from `first`, not from the decoded picture, which has been released by now.
        const Picture second = resize_lanczos3(first, second_size.width, second_size.height);

        // The first attempt alone: most pictures end there. When it is too
        // big, the later ones are encoded side by side; the choice is the
        // one encoding them in turn would make, from the same bytes.
        using Encoded = Result<std::vector<std::uint8_t>>;
        std::array<std::unique_ptr<Encoded>, kAttempts.size()> ready;
        // May run on several threads at once. That holds only while `first` and `second` stay
        // unchanged from here on.
        auto encode_at = [&](std::size_t i) {
            return encode_jpeg(kAttempts[i].box == kFirstBox ? first : second, kAttempts[i].quality);
        };
        std::size_t calls = 0;
        auto chosen = choose_jpeg([&](const Attempt&) -> Encoded {
            const std::size_t i = calls++;
            // The second call comes only when attempt 0 missed the goal. It fills the slots from 1
            // up, and later calls just collect theirs or encode where no thread could be had.
            if (i == 1) encode_side_by_side(ready, 1, encode_at);
            if (ready[i]) return std::move(*ready[i]);
            return encode_at(i);
        });
        if (!chosen) return make_error(chosen.error());

        // Filled only on success; after an error the caller's trace is untouched. `sizes` lists
        // just the attempts that choose_jpeg looked at, not extra ones encoded beside them.
        if (trace != nullptr) {
            trace->declared = declared;
            trace->decoded = decoded_size;
            trace->first = first_size;
            trace->second = second_size;
            trace->sizes = chosen->sizes;
            trace->chosen = chosen->attempt;
        }
        CompressedImage result;
        result.size = chosen->bytes.size();
        result.data = encode_base64(chosen->bytes);
        // 1000 bytes down to 250 gives 75, and a JPEG larger than its input gives a negative
        // number. The divisor is not zero, since decode_picture has already refused empty data.
        result.saving_percent =
            (1.0 - static_cast<double>(result.size) / static_cast<double>(input_length)) * 100.0;
        return result;
    } catch (const std::bad_alloc&) {
        return decode_error("not enough memory for the picture");
    }
}

}  // namespace tovik::image
