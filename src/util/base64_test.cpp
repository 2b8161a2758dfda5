/*
 * Checks base64 padding when encoding, and decoding that stops at a byte limit.
 */
#include "util/base64.h"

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
    // Eight bytes end inside the third group of four characters, so two of that group's three
    // bytes are kept.
    auto head = decode_prefix(encode(png + "rest of the file"), 8);
    EXPECT_EQ(std::string(head.begin(), head.end()), png);
    // A limit above the data's size returns just the 4 bytes there are.
    auto all = decode_prefix("Zm9vYg==", 100);
    EXPECT_EQ(std::string(all.begin(), all.end()), "foob");
    EXPECT_TRUE(decode_prefix("!!!!", 4).empty());
}

}  // namespace
}  // namespace tovik::base64
