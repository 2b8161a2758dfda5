/*
 * Builds JSON texts in memory and checks what the two wrappers around the strict reader make of
 * them. The bounded one is taken to its depth limit and past it, then given long strings and
 * compared with nlohmann's own parser on the same text. The one with positions is checked for the
 * members it lists, duplicates included, and for a column it reports.
 */
#include "util/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tovik {
namespace {

// The depth is exactly n, with the innermost array empty: arrays(3) is [[[]]].
std::string arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }
// Depth n again, each level under the key a and the number 1 innermost: objects(2) is
// {"a":{"a":1}}.
std::string objects(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(n, '}');
    return s;
}

TEST(BoundedJson, RefusesTextNestedDeeperThanTheLimit) {
    struct Case {
        std::string text;
        BoundedJson::Fault want;
    } cases[] = {
        {arrays(1), BoundedJson::none},
        {arrays(kMaxJsonDepth), BoundedJson::none},
        {objects(kMaxJsonDepth), BoundedJson::none},
        {arrays(kMaxJsonDepth + 1), BoundedJson::too_deep},
        {objects(kMaxJsonDepth + 1), BoundedJson::too_deep},
        {arrays(10'000), BoundedJson::too_deep},
        {arrays(100'000), BoundedJson::too_deep},
        {"{\"ok\":1,\"deep\":" + arrays(100'000) + "}", BoundedJson::too_deep},
        {"[" + arrays(kMaxJsonDepth) + "]", BoundedJson::too_deep},
        {std::string(100'000, '['), BoundedJson::too_deep},  // deep and unfinished
        {"[1,2", BoundedJson::not_json},
        {"", BoundedJson::not_json},
        {"{\"a\":\"\xff\"}", BoundedJson::not_json},  // not UTF-8
        {"\"text\"", BoundedJson::none},
    };
    for (const auto& c : cases) {
        auto r = parse_json_bounded(c.text);
        EXPECT_EQ(r.fault, c.want) << c.text.substr(0, 40);
        if (c.want != BoundedJson::none) EXPECT_TRUE(r.value.is_null());
    }
    // Objects in nlohmann::json sort their keys, so the different member order of the two texts
    // doesn't matter.
    EXPECT_EQ(parse_json_bounded(R"({"b":[1,{"c":null}],"a":"x"})").value,
              nlohmann::json::parse(R"({"a":"x","b":[1,{"c":null}]})"));
}

// Big texts with long strings (pictures' Base64) read the same as with
// nlohmann's reader alone, faults included.
TEST(BoundedReader, LongStringsReadAsTheyAre) {
    // Both strings exceed the 64 KiB (65536 bytes) from which the bounded reader works faster:
    // 200000 and 70004 bytes. Shortened below that, the cases would no longer exercise that path.
    const std::string big(200000, 'Q');
    const std::string big2 = std::string(70000, 'a') + "+/=9";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"an answer with two pictures",
         R"({"feedback":"ok","images":[{"name":"a.png","data":")" + big + R"(","size":1},{"data":")" + big2 +
             R"("}]})"},
        {"a long key", "{\"" + big + "\":1,\"x\":\"" + big2 + "\"}"},
        {"a long key with space before its colon", "{\"" + big + "\" \n: \"" + big2 + "\"}"},
        {"escapes", "[\"" + big + "\\n\\u00e9\\\"" + big + "\",\"" + big + "\"]"},
        {"non-ASCII", "[\"" + big + "é\",\"" + big2 + "\"]"},
        {"a string that looks like a stand-in", "[\"\\u0000lifted-1-2-0\",\"" + big + "\"]"},
        {"the string at the top", "\"" + big + "\""},
        {"not JSON: a missing comma", "[1 \"" + big + "\"]"},
        {"not JSON: a control character", "[\"" + big + "\t\",\"" + big2 + "\"]"},
        {"not JSON: unterminated", "[\"" + big2 + "\",\"" + big},
        {"not JSON: text after the value", "[\"" + big + "\"] x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With exceptions off, a fault gives a discarded value, so nlohmann's verdict decides
        // which outcome each case must have.
        const auto want = nlohmann::json::parse(c.text, nullptr, false);
        const auto got = parse_json_bounded(c.text);
        if (want.is_discarded()) {
            EXPECT_EQ(got.fault, BoundedJson::not_json);
        } else {
            ASSERT_EQ(got.fault, BoundedJson::none);
            EXPECT_TRUE(got.value == want);
        }
    }
    // Too deep, with a long string inside.
    std::string deep = "[\"" + big + "\"]";
    // The text starts one level deep and gains 128, so it ends at 129, one more than the limit.
    for (int i = 0; i < kMaxJsonDepth; ++i) deep = "[" + deep + "]";
    EXPECT_EQ(parse_json_bounded(deep).fault, BoundedJson::too_deep);
}

TEST(StrictReader, KeepsTheMembersOfTheSecondLevelWithDuplicates) {
    auto r = parse_json_text(R"({"params":{"name":"a","x":[1],"name":"b"},"id":1})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->members.size(), 2u);
    const auto& params = r->members[0];
    ASSERT_EQ(params.members.size(), 3u);
    EXPECT_EQ(params.members[0].key, "name");
    EXPECT_EQ(params.members[2].key, "name");
    // The second "name" spans columns 31 to 36, quotes included, and the position is that of its
    // closing quote.
    EXPECT_EQ(at_pos(params.members[2].key_end), " at line 1 column 36");
    EXPECT_TRUE(params.members[1].members.empty());  // the third level is not kept
    EXPECT_TRUE(r->members[1].members.empty());
    auto arr = parse_json_text(R"(["2.0",1,"m",{"k":1,"k":2}])");
    ASSERT_TRUE(arr);
    ASSERT_EQ(arr->members.size(), 4u);
    EXPECT_EQ(arr->members[3].members.size(), 2u);
    // Finding the prefix at offset 0 tests only how the message starts.
    EXPECT_EQ(parse_json_text(arrays(kMaxJsonDepth + 1)).error().rfind("recursion limit exceeded", 0), 0u);
}

}  // namespace
}  // namespace tovik
