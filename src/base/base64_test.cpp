/*
 * Checks the Base64 functions against fixed pairs of bytes and text. The cases cover whole groups,
 * one and two bytes left over, empty input and bytes above 127. Damaged text is given to both
 * decoders, since the prefix one should stop without an error and the strict one should refuse it.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace tovik::base64 {
namespace {

TEST(Base64, EncodesWithPadding) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(encode(std::string_view(in)), out) << in;
}

TEST(Base64, DecodesALeadingPart) {
    const std::string png = "\x89PNG\r\n\x1a\n";
    // The limit of 8 falls inside the third group, so this also checks that decoding can stop
    // partway through a group.
    auto head = decode_prefix(encode(png + "rest of the file"), 8);
    EXPECT_EQ(std::string(head.begin(), head.end()), png);
    auto all = decode_prefix("Zm9vYg==", 100);
    EXPECT_EQ(std::string(all.begin(), all.end()), "foob");
    EXPECT_TRUE(decode_prefix("!!!!", 4).empty());
}

TEST(Base64, StrictDecodeTakesOnlyWholePaddedText) {
    const std::pair<const char*, const char*> good[] = {
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"//79", "\xff\xfe\xfd"},
    };
    for (auto [in, out] : good) {
        auto r = decode_strict(in);
        // Ends the test on a failure, because reading the value of a Result that holds an error
        // would throw.
        ASSERT_TRUE(r) << in << ": " << r.error();
        EXPECT_EQ(*r, out) << in;
    }
    // Unpadded, padding inside, a byte outside the alphabet, a line break.
    for (const char* bad : {"Zg", "Zg=", "Zg==Zm8=", "Z===", "Zm9v!A==", "Zm9v\nYg=="}) EXPECT_FALSE(decode_strict(bad)) << bad;
}

}  // namespace
}  // namespace tovik::base64
