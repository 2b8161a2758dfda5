#include "web/routes/profile_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/scoped_temp_dir.h"

namespace tovik::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(ProfileFiles, PrettyFormStaysASmallMultipleOfTheCompactOne) {
    // Ordinary values keep the two-space form.
    EXPECT_EQ(pretty_json(json::parse(R"({"z":1,"a":[true,{"b":null}],"e":{}})")),
              "{\n  \"a\": [\n    true,\n    {\n      \"b\": null\n    }\n  ],\n  \"e\": {},\n  \"z\": 1\n}");
    // Deep nesting would indent every level anew: such a value is written
    // compact once the indent would cost more than a few times its size.
    struct Case {
        std::string text;
        bool pretty;
    } cases[] = {
        {arrays(128), true},  // small: within the slack
        {"[" + [] {
             std::string s;
             for (int i = 0; i < 4000; ++i) s += (i ? "," : "") + arrays(127);
             return s;
         }() + "]",
         false},
        {"[" + std::string(200000, '1').insert(0, "\"").append("\"") + "]", true},
    };
    for (const auto& c : cases) {
        json v = json::parse(c.text);
        std::string out = pretty_json(v);
        EXPECT_EQ(json::parse(out), v);
        EXPECT_LE(out.size(), 4 * c.text.size() + 64 * 1024);
        EXPECT_EQ(out.find('\n') != std::string::npos, c.pretty) << c.text.size();
    }
}

TEST(ProfileFiles, AFileNestedTooDeepReadsAsNothing) {
    const ScopedTempDir temp("profile");
    const fs::path dir = temp.path();
    const fs::path file = dir / "f.json";
    for (auto [text, readable] : {std::pair{arrays(128), true}, {arrays(129), false}, {arrays(100000), false},
                                   {std::string("{\"a\":1}"), true}, {std::string("nope"), false}}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(read_json_file(file).has_value(), readable) << text.size();
    }
}

}  // namespace
}  // namespace tovik::web
