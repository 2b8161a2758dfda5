// Paths made from UTF-8 text and back keep names outside ASCII whole, on
// Windows too, where the narrow path constructor would not.
#include "util/path_text.h"

#include <gtest/gtest.h>

namespace tovik {
namespace {

TEST(PathText, Utf8RoundTrips) {
    for (const char* text : {"C:\\Tools\\app.exe", "/home/u/proj", "C:\\users\\用户\\我的 项目 (1)", "/tmp/café/ü", ""}) {
        const std::filesystem::path p = path_from_utf8(text);
        EXPECT_EQ(utf8_of_path(p), text);
        EXPECT_EQ(utf8_of_path(path_from_utf8(utf8_of_path(p / "x"))), utf8_of_path(p / "x")) << text;
    }
    // The characters themselves, not their bytes one by one.
    EXPECT_EQ(path_from_utf8("\xe7\x94\xa8").u16string(), u"\u7528");
}

}  // namespace
}  // namespace tovik
