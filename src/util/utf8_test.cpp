// The UTF-8 helpers against the sequences that break naive decoders:
// overlong forms, surrogates, code points past U+10FFFF, stray and missing
// continuation bytes, and text cut in the middle of a character.
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tovik {
namespace {

using namespace std::string_literals;

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

struct ValidityCase {
    const char* name;
    // A std::string and not a char pointer, so that a case can hold a NUL byte.
    std::string bytes;
    bool valid;
    std::string sanitized;  // what sanitize() makes of it
};

// Ties is_valid and sanitize to one table: valid rows come back unchanged, and in the others each
// byte that starts no well-formed sequence turns into one U+FFFD.
TEST(Utf8, ValidityAndSanitizeAgreeOnEveryKindOfSequence) {
    // Literals are split where a letter such as b follows a hex escape, which would otherwise take
    // it in as another digit. The s suffix keeps the text after the NUL. Some rows sit on either
    // side of a limit: ED 9F BF passes and ED A0 80, one code point later, does not; F4 8F BF BF
    // passes and F4 90 80 80 does not.
    const ValidityCase cases[] = {
        {"empty", "", true, ""},
        {"ascii with a NUL", "a\0b"s, true, "a\0b"s},
        {"two bytes", "\xC3\xA9", true, "\xC3\xA9"},
        {"three bytes", "\xE7\x94\xA8", true, "\xE7\x94\xA8"},
        {"four bytes", "\xF0\x9F\x90\xAD", true, "\xF0\x9F\x90\xAD"},
        {"lowest two-byte", "\xC2\x80", true, "\xC2\x80"},
        {"highest three-byte before the surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
        {"first after the surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
        {"U+FFFF", "\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"overlong slash, two bytes", "\xC0\xAF", false, kFffd + kFffd},
        {"overlong C1 lead", "\xC1\xBF", false, kFffd + kFffd},
        {"overlong slash, three bytes", "\xE0\x80\xAF", false, kFffd + kFffd + kFffd},
        {"overlong, three bytes, top", "\xE0\x9F\xBF", false, kFffd + kFffd + kFffd},
        {"overlong, four bytes", "\xF0\x8F\xBF\xBF", false, kFffd + kFffd + kFffd + kFffd},
        {"high surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
        {"low surrogate", "\xED\xBF\xBF", false, kFffd + kFffd + kFffd},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
        {"F5 lead", "\xF5\x80\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
        {"FF byte", "a\xFF" "b", false, "a" + kFffd + "b"},
        {"lone continuation", "a\x80" "b", false, "a" + kFffd + "b"},
        {"two-byte cut at the end", "a\xC3", false, "a" + kFffd},
        {"three-byte cut at the end", "a\xE7\x94", false, "a" + kFffd + kFffd},
        {"four-byte cut at the end", "\xF0\x9F\x90", false, kFffd + kFffd + kFffd},
        {"lead followed by ASCII", "\xC3" "A", false, kFffd + "A"},
        {"three-byte lead with a bad second byte", "\xE7" "A\xA8", false, kFffd + "A" + kFffd},
        {"good character after a bad one", "\xC3\xC3\xA9", false, kFffd + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.name;
        const std::string out = utf8::sanitize(c.bytes);
        EXPECT_EQ(out, c.sanitized) << c.name;
        // Holds for the invalid rows too, since U+FFFD is itself well-formed; for the same reason
        // a second pass finds nothing to replace.
        EXPECT_TRUE(utf8::is_valid(out)) << c.name;
        EXPECT_EQ(utf8::sanitize(out), out) << c.name << ": sanitize is not idempotent";
    }
}

TEST(Utf8, TrimAndFirstWordUseUnicodeWhiteSpace) {
    struct Case {
        const char* name;
        // trimmed keeps white space between words while first stops at it, so the two differ only
        // in rows with more than one word.
        std::string text, trimmed, first;
    };
    const Case cases[] = {
        {"nothing", "", "", ""},
        {"only spaces", " \t\r\n", "", ""},
        {"ascii", "  hi there \n", "hi there", "hi"},
        {"no-break space and ideographic space", "\xC2\xA0\xE3\x80\x80好 的\xE3\x80\x80", "好 的", "好"},
        {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x", "x"},
        {"NEL and en quad", "\xC2\x85\xE2\x80\x80word\xE2\x80\x8A", "word", "word"},
        {"narrow no-break and math space", "\xE2\x80\xAF" "a b\xE2\x81\x9F", "a b", "a"},
        {"ogham space", "\xE1\x9A\x80z", "z", "z"},
        // Zero-width space and the byte-order mark are not White_Space.
        {"zero-width space stays", "\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B",
         "\xE2\x80\x8B" "a\xE2\x80\x8B"},
        {"BOM stays", "\xEF\xBB\xBF" "a ", "\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},
        {"word ended by ideographic space", "yes\xE3\x80\x80no", "yes\xE3\x80\x80no", "yes"},
        {"four-byte character kept whole", " \xF0\x9F\x90\xAD ", "\xF0\x9F\x90\xAD", "\xF0\x9F\x90\xAD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::trim(c.text), c.trimmed) << c.name;
        EXPECT_EQ(utf8::first_word(c.text), c.first) << c.name;
    }
}

// These inputs break trim's precondition of valid UTF-8. Each must come back whole, because the
// length seq_len reports differs from the bytes stepped over.
TEST(Utf8, TrimNeverCutsIntoAnIllFormedTail) {
    // A stray continuation byte after a space must not be read as the end of
    // a white-space character, nor the space before it be dropped.
    EXPECT_EQ(utf8::trim("a \x80"), "a \x80");
    // A0 alone is not the no-break space, which is C2 A0. The step back reaches the a, two bytes
    // for a one-byte character, and trimming stops.
    EXPECT_EQ(utf8::trim("a\xA0"), "a\xA0");
    // C2 could begin a no-break space but has no second byte, so seq_len gives 0 and both loops
    // stop at once.
    EXPECT_EQ(utf8::trim("\xC2"), "\xC2");
}

TEST(Utf8, CountsAndCutsOnWholeCharacters) {
    // One character of each length, then an ASCII one: 1 + 2 + 3 + 4 + 1 = 11 bytes.
    const std::string s = "a\xC3\xA9\xE7\x94\xA8\xF0\x9F\x90\xAD" "b";  // a é 用 🐭 b
    EXPECT_EQ(utf8::char_count(s), 5u);
    EXPECT_EQ(utf8::char_count(""), 0u);

    // Entries 0 to 4 are where the characters start; 5 equals the count and gives the size, 11, as
    // do 6 and 7 beyond it.
    const size_t offsets[] = {0, 1, 3, 6, 10, 11, 11, 11};
    for (size_t n = 0; n < std::size(offsets); ++n) EXPECT_EQ(utf8::byte_offset(s, n), offsets[n]) << n;

    struct Case {
        size_t n;
        std::string first, last;
    };
    // For n = 2, last skips 5 - 2 = 3 characters and starts at byte 6. The row with 99 asks for
    // more than there is and gets the whole text both ways.
    const Case cases[] = {
        {0, "", ""},
        {1, "a", "b"},
        {2, "a\xC3\xA9", "\xF0\x9F\x90\xAD" "b"},
        {3, "a\xC3\xA9\xE7\x94\xA8", "\xE7\x94\xA8\xF0\x9F\x90\xAD" "b"},
        {4, "a\xC3\xA9\xE7\x94\xA8\xF0\x9F\x90\xAD", "\xC3\xA9\xE7\x94\xA8\xF0\x9F\x90\xAD" "b"},
        {5, s, s},
        {99, s, s},
    };
    for (const auto& c : cases) {
        const auto first = utf8::first_chars(s, c.n);
        const auto last = utf8::last_chars(s, c.n);
        EXPECT_EQ(first, c.first) << c.n;
        EXPECT_EQ(last, c.last) << c.n;
        // A cut inside a character would leave a partial sequence, which is_valid rejects.
        EXPECT_TRUE(utf8::is_valid(first)) << c.n;
        EXPECT_TRUE(utf8::is_valid(last)) << c.n;
    }
}

}  // namespace
}  // namespace tovik
