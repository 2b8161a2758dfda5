#include "util/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tovik {
namespace {

std::string arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }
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
    EXPECT_EQ(parse_json_bounded(R"({"b":[1,{"c":null}],"a":"x"})").value,
              nlohmann::json::parse(R"({"a":"x","b":[1,{"c":null}]})"));
}

TEST(StrictReader, KeepsTheMembersOfTheSecondLevelWithDuplicates) {
    auto r = parse_json_text(R"({"params":{"name":"a","x":[1],"name":"b"},"id":1})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->members.size(), 2u);
    const auto& params = r->members[0];
    ASSERT_EQ(params.members.size(), 3u);
    EXPECT_EQ(params.members[0].key, "name");
    EXPECT_EQ(params.members[2].key, "name");
    EXPECT_EQ(at_pos(params.members[2].key_end), " at line 1 column 36");
    EXPECT_TRUE(params.members[1].members.empty());  // the third level is not kept
    EXPECT_TRUE(r->members[1].members.empty());
    auto arr = parse_json_text(R"(["2.0",1,"m",{"k":1,"k":2}])");
    ASSERT_TRUE(arr);
    ASSERT_EQ(arr->members.size(), 4u);
    EXPECT_EQ(arr->members[3].members.size(), 2u);
    EXPECT_EQ(parse_json_text(arrays(kMaxJsonDepth + 1)).error().rfind("recursion limit exceeded", 0), 0u);
}

}  // namespace
}  // namespace tovik
