/*
 * Validates, repairs, trims and cuts UTF-8 text. seq_len decides whether a well-formed character
 * starts at a byte and how long it is; validation, sanitizing and the white-space functions
 * advance by that length and decode only what it accepted. Counting and cutting skip that check
 * and just look for bytes that are not continuations, so they rely on valid input. The string_view
 * results point into the caller's text and must not outlive it.
 */
#include "util/utf8.h"

#include <cstdint>

namespace tovik::utf8 {
namespace {

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed.
size_t seq_len(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n = s.size() - i;
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // Leads C0 and C1 are left out because they could only encode values below 0x80, which fit one
    // byte.
    if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && cont(i + 1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        unsigned char c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        unsigned char c1 = b(i + 1);
        // Below F0 90 the value would fit three bytes; from F4 90 on it would pass U+10FFFF.
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// len must come from seq_len, since nothing is checked here. Each mask keeps the payload bits: C3
// A9 gives (3 << 6) | 0x29 = 0xE9.
uint32_t decode_at(std::string_view s, size_t i, size_t len) {
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
    switch (len) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default: return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    }
}

bool is_white_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Start of the character that ends just before byte `end`.
size_t prev_start(std::string_view s, size_t end) {
    // end must be above 0, or end - 1 wraps.
    size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

bool is_valid(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = seq_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = seq_len(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Advancing by one byte lets a good character right after a bad lead survive: C3 C3 A9
            // becomes U+FFFD, then C3 A9.
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t n = seq_len(s, begin);
        if (n == 0 || !is_white_space(decode_at(s, begin, n))) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = prev_start(s, end);
        size_t n = end - start;
        // The length must match the bytes stepped over: for 20 80, prev_start lands on the space
        // with n = 2 but seq_len is 1, so trimming stops.
        if (seq_len(s, start) != n || !is_white_space(decode_at(s, start, n))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string_view first_word(std::string_view s) {
    std::string_view rest = trim(s);
    size_t end = 0;
    while (end < rest.size()) {
        size_t n = seq_len(rest, end);
        if (n == 0 || is_white_space(decode_at(rest, end, n))) break;
        end += n;
    }
    return rest.substr(0, end);
}

size_t char_count(std::string_view s) {
    size_t count = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

size_t byte_offset(std::string_view s, size_t n) {
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Tested before counting, so n = 0 gives the first character's start; an n equal to
            // the count finds no match and falls through to the size.
            if (seen == n) return i;
            ++seen;
        }
    }
    return s.size();
}

std::string_view first_chars(std::string_view s, size_t n) { return s.substr(0, byte_offset(s, n)); }

std::string_view last_chars(std::string_view s, size_t n) {
    size_t total = char_count(s);
    // Also keeps total - n from wrapping below zero.
    if (n >= total) return s;
    return s.substr(byte_offset(s, total - n));
}

}  // namespace tovik::utf8
