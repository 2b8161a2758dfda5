/*
 * Turns bytes into padded Base64 text and back. Encoding works on groups of three bytes, and the
 * string_view overload passes its bytes on to the span one. The two decoders share one character
 * lookup but treat faults differently: decode_prefix stops quietly and returns what it has, while
 * decode_strict returns an error that names the fault. No state is kept between calls.
 */
#include "base/base64.h"

namespace tovik::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a character, or -1 outside the alphabet. "=" also gives -1, so each decoder
// has to deal with padding itself.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    // The full length is set at once, so the code below writes through o without growing the
    // string: 4 bytes give 8 characters.
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    char* o = out.data();
    const std::uint8_t* in = bytes.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        const std::uint32_t b = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        o[0] = kAlphabet[b >> 18];
        o[1] = kAlphabet[(b >> 12) & 63];
        o[2] = kAlphabet[(b >> 6) & 63];
        o[3] = kAlphabet[b & 63];
    }
    // With one byte left, two characters carry its bits and two "=" follow; with two left, three
    // characters and one "=".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t b = std::uint32_t(in[i]) << 16 | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
        o[0] = kAlphabet[b >> 18];
        o[1] = kAlphabet[(b >> 12) & 63];
        o[2] = rest == 2 ? kAlphabet[(b >> 6) & 63] : '=';
        o[3] = '=';
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> decode_prefix(std::string_view text, std::size_t max_bytes) {
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int have = 0;
    for (char c : text) {
        // Tested before each character, so a limit of 0 gives an empty result and no text past the
        // limit is looked at.
        if (out.size() >= max_bytes) break;
        int v = value_of(c);
        if (v < 0) break;
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        have += 6;
        if (have >= 8) {
            have -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> have));
            // Keeps only the bits not yet emitted, which number 0, 2 or 4, so the value never
            // holds more than 12 bits.
            bits &= (1u << have) - 1;
        }
    }
    return out;
}

Result<std::string> decode_strict(std::string_view text) {
    // Empty text passes, skips the loop and decodes to an empty string.
    if (text.size() % 4 != 0) return make_error("length " + std::to_string(text.size()) + " is not a multiple of 4");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the third or fourth place of the last group. Elsewhere "="
            // falls through to the lookup and is refused, as in "Z===" at offset 1.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // Once a "=" was seen, even a valid character is an error, so "Zg=A" is refused at
            // offset 3.
            if (pad > 0 || (v[k] = value_of(c)) < 0)
                return make_error("invalid byte " + std::to_string(static_cast<unsigned char>(c)) + " at offset " +
                                  std::to_string(i + k));
        }
        const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out += static_cast<char>(n >> 16);
        // Each "=" takes one byte off the group: "Zm8=" gives n = 0x666F00 with pad 1, so 0x66 and
        // 0x6F are kept and the last zero byte is left out.
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

}  // namespace tovik::base64
