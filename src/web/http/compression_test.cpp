/*
 * Checks the negotiation, the size and type rules, the encoders and the cache. The tables each
 * feed one function in a loop that prints the input on failure. The encoders are checked by round
 * trip: what compress() gives goes through the test decoder and must equal the input, so no exact
 * compressed bytes are expected. Cache results are compared by address, which shows sharing rather
 * than equal content.
 */
#include "web/http/compression.h"

#include <gtest/gtest.h>

#include <random>

#include "web/http/assets.h"
#include "web/http/test_decode.h"

namespace tovik::web {
namespace {

TEST(Compression, ChoosesByQualityThenServerPreference) {
    struct Case {
        const char* header;
        Encoding want;
    } cases[] = {
        {"", Encoding::identity},
        {"identity", Encoding::identity},
        {"gzip", Encoding::gzip},
        {"GZip", Encoding::gzip},
        {"deflate", Encoding::deflate},
        {"gzip, deflate", Encoding::gzip},
        {"gzip, deflate, br", Encoding::br},
        {"gzip, deflate, br, zstd", Encoding::zstd},
        {"zstd, br, gzip", Encoding::zstd},
        {"br;q=0.5, gzip;q=0.8", Encoding::gzip},
        {"br;q=1.0, zstd;q=0.999", Encoding::br},
        {"gzip;q=0, deflate", Encoding::deflate},
        {"gzip;q=0", Encoding::identity},
        {"gzip;q=0.000", Encoding::identity},
        {"gzip;q=abc, deflate", Encoding::deflate},  // a malformed q drops that entry
        {"*", Encoding::identity},
        {"compress, x-unknown", Encoding::identity},
        {" br ; q=0.9 ,gzip;q=0.1", Encoding::br},
    };
    // true is passed so the expected picks do not depend on the encoders in the build. In
    // "br;q=1.0, zstd;q=0.999" the q values decide for br; the preference for zstd counts only on
    // a tie.
    for (const auto& c : cases) EXPECT_EQ(choose_encoding(c.header, true), c.want) << c.header;
}

TEST(Compression, WithoutBrotliAndZstdTheNextBestIsChosen) {
    struct Case {
        const char* header;
        Encoding want;
    } cases[] = {
        {"gzip, deflate, br, zstd", Encoding::gzip},
        {"br, zstd", Encoding::identity},
        {"br, deflate", Encoding::deflate},
        {"zstd;q=1, gzip;q=0.1", Encoding::gzip},
    };
    // false takes br and zstd out even at the highest q: "zstd;q=1, gzip;q=0.1" gives gzip, and
    // "br, zstd" leaves identity.
    for (const auto& c : cases) EXPECT_EQ(choose_encoding(c.header, false), c.want) << c.header;
}

TEST(Compression, BuildTimeFormsOfAnEmbeddedFile) {
    const AssetRecord bare{"a.js", {}, {}, {}, "content"};
    const AssetRecord made{"b.js", {}, {}, {}, "content", "brotli form", "zstd form"};
    EXPECT_EQ(precompressed_form(made, Encoding::br), "brotli form");
    EXPECT_EQ(precompressed_form(made, Encoding::zstd), "zstd form");
    for (Encoding e : {Encoding::identity, Encoding::gzip, Encoding::deflate})
        EXPECT_TRUE(precompressed_form(made, e).empty());
    EXPECT_TRUE(precompressed_form(bare, Encoding::br).empty());
    EXPECT_TRUE(br_and_zstd_for(made));
    // The Linux build has the encoders for any file.
    EXPECT_TRUE(br_and_zstd_for(bare));
}

TEST(Compression, SizeAndTypeRules) {
    struct Case {
        const char* type;
        size_t size;
        bool want;
    } cases[] = {
        {"application/json", 31, false},     {"application/json", 32, true},
        {"", 100, true},                     {"text/css", 100, true},
        {"text/javascript", 100, true},      {"image/png", 5000, false},
        {"image/x-icon", 5000, false},       {"image/svg+xml", 5000, true},
        {"image/svg+xml; charset=utf-8", 5000, false},  // only the exact type is let through
        {"application/grpc+proto", 100, false}, {"text/event-stream", 100, false},
        {"text/html; charset=utf-8", 100, true},
    };
    // 31 and 32 bytes sit on either side of the size limit; the image and stream rows are above
    // it, so only their type can refuse them.
    for (const auto& c : cases) EXPECT_EQ(should_compress(c.type, c.size), c.want) << c.type << " " << c.size;
}

TEST(Compression, EveryEncodingDecodesBackAtBothEfforts) {
    std::string text;
    // The same 37 names come back over 2000 lines, enough repetition for the one-fifth limit
    // checked below.
    for (int i = 0; i < 2000; ++i) text += "function f" + std::to_string(i % 37) + "() { return 42; }\n";
    // The fixed seed gives the same noise on each run. Random bytes hardly shrink, so this input
    // covers output about as large as the input or larger.
    std::mt19937 gen(7);
    std::string noise(50000, '\0');
    for (auto& c : noise) c = static_cast<char>(gen());
    for (const std::string* data : {&text, &noise}) {
        for (Encoding e : {Encoding::gzip, Encoding::deflate, Encoding::br, Encoding::zstd}) {
            for (Effort effort : {Effort::best, Effort::moderate}) {
                auto packed = compress(e, *data, effort);
                ASSERT_TRUE(packed.has_value()) << encoding_name(e);
                // The noise has no size limit to meet, only the round trip.
                if (data == &text) EXPECT_LT(packed->size(), data->size() / 5) << encoding_name(e);
                auto back = testing::decode(encoding_name(e), *packed);
                ASSERT_TRUE(back.has_value()) << encoding_name(e);
                EXPECT_EQ(*back, *data) << encoding_name(e);
            }
        }
    }
}

TEST(Compression, CacheComputesOncePerEncoding) {
    // Static because the cache wants data that lives as long as the process; its address is also
    // the key in all three calls.
    static const std::string data(10000, 'a');
    auto a = cached_compress(&data, data, Encoding::br);
    auto b = cached_compress(&data, data, Encoding::br);
    auto g = cached_compress(&data, data, Encoding::gzip);
    ASSERT_TRUE(a && b && g);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), g.get());
    EXPECT_EQ(testing::decode("br", *a), data);
}

}  // namespace
}  // namespace tovik::web
