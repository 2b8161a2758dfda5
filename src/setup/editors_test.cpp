/*
 * Checks the editor setup at two levels. Parameterised tables feed single JSON values to the
 * request-limit check and to the removal of own instruction items. The Editors fixture then runs
 * configure_editors on a temporary directory tree: a test puts files in place, runs the setup and
 * compares the resulting files, by parsed value where only content matters and by exact bytes or
 * inode where the point is that nothing was written. Expected entries mostly come from the same
 * builder functions the setup uses, so the literal text in the first fixture test is what pins
 * their format.
 */
#include "setup/editors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <sstream>

#include "base/scoped_temp_dir.h"
#include "setup/config_file.h"
namespace fs = std::filesystem;
using nlohmann::json;

namespace tovik::setup {
namespace {

TEST(WorkflowRule, IsTheFixedText) {
    // size() counts UTF-8 bytes, not characters. Stored rules are recognised by equality with this
    // text or by the server key, which the text does not contain, so an edit here also changes
    // which existing items count as own.
    EXPECT_EQ(WORKFLOW_RULE_TEXT.size(), 412u);
    // 13 ASCII bytes, three Chinese characters of 3 bytes each and the newline make 23.
    EXPECT_EQ(WORKFLOW_RULE_TEXT.substr(0, 23), "# tovik_back 工作流\n");
    EXPECT_NE(WORKFLOW_RULE_TEXT.back(), '\n');
}

// ---- request limits ---------------------------------------------------------

struct LimitCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and use
    // only letters, digits and underscores.
    const char* name;
    json value;
    bool current;
};
// GoogleTest finds this overload by argument-dependent lookup and then shows the case name instead
// of the struct's contents.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class RequestLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RequestLimit, ThresholdAbove99999999) {
    EXPECT_EQ(request_limit_is_current(GetParam().value), GetParam().current);
}

// The way a value is built selects the branch under test: json::parse stores a non-negative
// integer as unsigned, while json(std::int64_t) stores it as signed. Thus "target" takes the
// unsigned branch and "signed_in_memory" the signed one. 1e9 and 100000000.0 are floats and fail
// whatever their size.
INSTANTIATE_TEST_SUITE_P(
    Values, RequestLimit,
    ::testing::Values(
        LimitCase{"target", json::parse("100000000"), true},
        LimitCase{"larger", json::parse("150000000"), true},
        LimitCase{"signed_max", json(std::numeric_limits<std::int64_t>::max()), true},
        LimitCase{"signed_in_memory", json(std::int64_t{200000000}), true},
        LimitCase{"one_below", json::parse("99999999"), false},
        LimitCase{"small", json::parse("25"), false},
        LimitCase{"zero", json::parse("0"), false},
        LimitCase{"negative", json::parse("-150000000"), false},
        LimitCase{"beyond_signed_range", json(std::uint64_t{9223372036854775808ULL}), false},
        LimitCase{"unsigned_max", json(std::numeric_limits<std::uint64_t>::max()), false},
        LimitCase{"float_whole", json(1e9), false},
        LimitCase{"float_target", json(100000000.0), false},
        LimitCase{"string", json("100000000"), false},
        LimitCase{"bool", json(true), false},
        LimitCase{"null", json(nullptr), false},
        LimitCase{"object", json::object(), false}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// ---- instruction items ------------------------------------------------------

struct RulesCase {
    const char* name;
    json in;
    json out;
    // For array input this equals the difference in length between `in` and `out`; for anything
    // else it is 0.
    std::size_t removed;
};
void PrintTo(const RulesCase& c, std::ostream* os) { *os << c.name; }

class RemoveMarkedRules : public ::testing::TestWithParam<RulesCase> {};

TEST_P(RemoveMarkedRules, RemovesOnlyOwnItems) {
    // Works on a copy, since GetParam() is const and the function edits its argument in place.
    json a = GetParam().in;
    EXPECT_EQ(remove_marked_instruction_rules(a), GetParam().removed);
    EXPECT_TRUE(json_values_equal(a, GetParam().out)) << a.dump();
}

const json kRule = {{"text", WORKFLOW_RULE_TEXT}};
const json kUser = {{"text", "Answer in English."}};

// In "rule_twice_among_user_items" the array [rule, user, rule, "x"] shrinks to [user, "x"] with 2
// removed, which also shows that the order of the kept items holds. The shapes in
// "strings_and_other_keys" each miss one condition: not an object, no `text` key (`Text` differs
// by case), or a `text` that is not a string.
INSTANTIATE_TEST_SUITE_P(
    Arrays, RemoveMarkedRules,
    ::testing::Values(
        RulesCase{"empty", json::array(), json::array(), 0},
        RulesCase{"only_user_items", json::array({kUser, {{"file", "a.md"}}}), json::array({kUser, {{"file", "a.md"}}}), 0},
        RulesCase{"current_rule", json::array({kRule}), json::array(), 1},
        RulesCase{"rule_twice_among_user_items", json::array({kRule, kUser, kRule, "x"}), json::array({kUser, "x"}), 2},
        RulesCase{"old_text_naming_us", json::array({kUser, {{"text", "use mcp-ai-tovik always"}}}), json::array({kUser}), 1},
        RulesCase{"own_text_with_other_keys", json::array({{{"text", "mcp-ai-tovik"}, {"x", 1}}}), json::array(), 1},
        // Shapes that are never ours, whatever they mention.
        RulesCase{"strings_and_other_keys",
                  json::array({"mcp-ai-tovik", {{"file", "mcp-ai-tovik.md"}}, {{"text", 1}}, {{"Text", "mcp-ai-tovik"}},
                               json::array({kRule})}),
                  json::array({"mcp-ai-tovik", {{"file", "mcp-ai-tovik.md"}}, {{"text", 1}}, {{"Text", "mcp-ai-tovik"}},
                               json::array({kRule})}),
                  0},
        RulesCase{"not_an_array", json("mcp-ai-tovik"), json("mcp-ai-tovik"), 0}),
    [](const ::testing::TestParamInfo<RulesCase>& info) { return std::string(info.param.name); });

// ---- files ------------------------------------------------------------------

const std::string kCmd = "/opt/tovik/mcp-ai-tovik";

// Gives each test its own roaming and profile folders. It calls configure_editors directly rather
// than configure_vscode_mcp, so the folders of the user running the tests are not involved.
class Editors : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.path();
        roaming_ = root_ / "config";
        profile_ = root_ / "home";
        fs::create_directories(roaming_);
        fs::create_directories(profile_);
    }
    // Creates missing parent folders and replaces any earlier content. Binary mode keeps the bytes
    // exact, and the temporary stream closes at the end of the statement, so a following run()
    // sees the full text.
    static void put(const fs::path& p, const std::string& s) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << s;
    }
    static std::string read(const fs::path& p) { return ScopedTempDir::read(p); }
    // A strict parse: a file with comments or broken JSON throws and fails the test.
    static json load(const fs::path& p) { return json::parse(read(p)); }
    bool run() { return configure_editors(roaming_, profile_, kCmd); }
    fs::path user(const char* editor = "Code") const { return roaming_ / editor / "User"; }

    ScopedTempDir temp_{"editors"};
    fs::path root_, roaming_, profile_;
};

TEST_F(Editors, NoEditorFolderTouchesOnlyVisualStudio) {
    EXPECT_TRUE(run());
    EXPECT_TRUE(fs::is_empty(roaming_));
    // Spelled out byte for byte to pin the file format: two-space indent, keys in alphabetical
    // order and no newline at the end.
    EXPECT_EQ(read(profile_ / ".mcp.json"),
              "{\n  \"servers\": {\n    \"mcp-ai-tovik\": {\n      \"args\": [\n        \"server\"\n      ],\n"
              "      \"autoApprove\": [\n        \"tovik_back\"\n      ],\n      \"command\": \"/opt/tovik/mcp-ai-tovik\",\n"
              "      \"timeout\": 86400,\n      \"type\": \"stdio\"\n    }\n  }\n}");
    EXPECT_FALSE(run()) << "current files are not written again";
}

TEST_F(Editors, OnlyInsidersPresent) {
    fs::create_directories(user("Code - Insiders"));
    ASSERT_TRUE(run());
    // Setup must not create a folder for an editor that is absent.
    EXPECT_FALSE(fs::exists(roaming_ / "Code"));
    EXPECT_TRUE(fs::exists(user("Code - Insiders") / "mcp.json"));
    EXPECT_TRUE(fs::exists(user("Code - Insiders") / "settings.json"));
}

// Covers the second half of the folder check: `Code` exists but `User` does not, and the writes
// have to bring it into being. Comparing the whole settings document shows that the three steps
// kept each other's results and added nothing else.
TEST_F(Editors, EditorFolderWithoutUserGetsBothFiles) {
    fs::create_directories(roaming_ / "Code");
    ASSERT_TRUE(run());
    EXPECT_TRUE(json_values_equal(load(user() / "mcp.json"), json{{"servers", {{"mcp-ai-tovik", full_server_entry(kCmd)}}}}));
    const json settings = {
        {"chat.agent.maxRequests", 100000000},
        {"github.copilot.chat.agent.maxRequests", 100000000},
        {"github.copilot.chat.codeGeneration.instructions", json::array({kRule})},
        {"mcp", {{"servers", {{"mcp-ai-tovik", short_server_entry(kCmd)}}}}},
    };
    EXPECT_TRUE(json_values_equal(load(user() / "settings.json"), settings)) << read(user() / "settings.json");
}

TEST_F(Editors, StaleEntriesReplacedWholeAndCopilotKeyOnlyLeavesVsCode) {
    const json other = {{"command", "other"}};
    json stale = full_server_entry(kCmd);
    stale["timeout"] = 3600;
    put(user() / "mcp.json", json{{"servers", {{"mcp-ai-tovik", stale}, {"other", other}}}}.dump());
    json extra = short_server_entry(kCmd);
    // One surplus key is enough to make the entry stale. Since the entry is assigned as a whole
    // and not merged, `env` must be gone afterwards.
    extra["env"] = json::object();
    put(user() / "settings.json", json{{"mcp", {{"servers", {{"mcp-ai-tovik", extra}}}}}}.dump());
    // Current entries beside the Copilot edition's key.
    const json copilot = {{"command", "copilot-cli-tovik"}};
    // The entry itself is current here, so the Copilot key alone has to trigger the write.
    put(user("Code - Insiders") / "mcp.json",
        json{{"servers", {{"mcp-ai-tovik", full_server_entry(kCmd)}, {"copilot-cli-tovik", copilot}}}}.dump());
    const json vs = {{"servers", {{"mcp-ai-tovik", full_server_entry(kCmd)}, {"copilot-cli-tovik", copilot}}}};
    // Stored in compact form, while a save indents the text, so even a rewrite with equal content
    // would show up in the byte comparison below.
    put(profile_ / ".mcp.json", vs.dump());
    const std::string vs_text = read(profile_ / ".mcp.json");

    ASSERT_TRUE(run());
    EXPECT_TRUE(json_values_equal(load(user() / "mcp.json"),
                                  json{{"servers", {{"mcp-ai-tovik", full_server_entry(kCmd)}, {"other", other}}}}));
    EXPECT_TRUE(json_values_equal(load(user() / "settings.json")["mcp"]["servers"]["mcp-ai-tovik"], short_server_entry(kCmd)));
    EXPECT_TRUE(json_values_equal(load(user("Code - Insiders") / "mcp.json"),
                                  json{{"servers", {{"mcp-ai-tovik", full_server_entry(kCmd)}}}}));
    EXPECT_EQ(read(profile_ / ".mcp.json"), vs_text) << "Visual Studio keeps the Copilot entry, unwritten";
}

TEST_F(Editors, RequestLimitsWrittenOnlyWhenNotCurrent) {
    // Both current: the limit step does not write (the other steps do).
    fs::create_directories(user());
    // 150000000 is above the threshold and must survive; it is not lowered to 100000000.
    put(user() / "settings.json",
        json{{"chat.agent.maxRequests", 150000000}, {"github.copilot.chat.agent.maxRequests", 100000000}}.dump());
    run();
    json s = load(user() / "settings.json");
    EXPECT_TRUE(json_values_equal(s["chat.agent.maxRequests"], json(150000000)));

    // Spliced in as raw text so that the parser picks the number type: 1e9 and 100000000.0 become
    // floats, and 18446744073709551615 an unsigned value beyond the signed range. The second key
    // is absent in each round and must be added.
    for (const char* text : {"99999999", "1e9", "\"100000000\"", "100000000.0", "-5", "18446744073709551615"}) {
        SCOPED_TRACE(text);
        put(user() / "settings.json", std::string("{\"chat.agent.maxRequests\": ") + text + "}");
        run();
        s = load(user() / "settings.json");
        EXPECT_TRUE(json_values_equal(s["chat.agent.maxRequests"], json(100000000)));
        EXPECT_TRUE(json_values_equal(s["github.copilot.chat.agent.maxRequests"], json(100000000)));
    }
}

TEST_F(Editors, WorkflowRuleCases) {
    struct Case {
        const char* name;
        json before;  // value of the instructions key; null: key missing
        json after;
    };
    // Differs from the current rule but names the server key, so it counts as own and gets
    // replaced.
    const json old_own = {{"text", "请使用 mcp-ai-tovik"}};
    const Case cases[] = {
        {"missing", nullptr, json::array({kRule})},
        {"empty", json::array(), json::array({kRule})},
        {"user_rule_first", json::array({kUser}), json::array({kUser, kRule})},
        {"current_after_user", json::array({kUser, kRule}), json::array({kUser, kRule})},
        {"current_before_user", json::array({kRule, kUser}), json::array({kRule, kUser})},
        {"current_twice", json::array({kRule, kUser, kRule}), json::array({kUser, kRule})},
        {"old_own_item", json::array({old_own, kUser}), json::array({kUser, kRule})},
        {"current_and_old", json::array({kRule, old_own}), json::array({kRule})},
        {"string", json("be brief"), json::array({kRule})},
        {"object", json{{"text", WORKFLOW_RULE_TEXT}}, json::array({kRule})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server entry and both limits are already current, which leaves the rule step as the
        // only one with a reason to write this file.
        json doc = {{"mcp", {{"servers", {{"mcp-ai-tovik", short_server_entry(kCmd)}}}}},
                    {"chat.agent.maxRequests", 100000000},
                    {"github.copilot.chat.agent.maxRequests", 100000000}};
        if (!c.before.is_null()) doc["github.copilot.chat.codeGeneration.instructions"] = c.before;
        put(user() / "settings.json", dump_config_document(doc));
        // The inode tells whether the file was written: the test relies on a save putting a new
        // file in place of the old one, so an unchanged inode means no save.
        struct stat before {};
        ASSERT_EQ(::stat((user() / "settings.json").c_str(), &before), 0);
        run();
        struct stat after {};
        ASSERT_EQ(::stat((user() / "settings.json").c_str(), &after), 0);
        EXPECT_TRUE(json_values_equal(load(user() / "settings.json")["github.copilot.chat.codeGeneration.instructions"],
                                      c.after))
            << read(user() / "settings.json");
        // Holds only for the two cases with a single current rule, before or after the user's
        // item. In "current_twice" the second own item makes the rule stale, both are removed and
        // one is appended, giving [user, rule].
        const bool current = json_values_equal(c.before, c.after);
        EXPECT_EQ(before.st_ino == after.st_ino, current) << "written only when not current";
    }
}

TEST_F(Editors, UnusableContainersSkipOnlyTheirStep) {
    // `mcp` holds a string: the entry step leaves it, the others still write.
    put(user() / "settings.json", R"({"mcp": "off"})");
    // An array is not an object, so the entry has nowhere to go and the file must keep its exact
    // bytes.
    put(user() / "mcp.json", R"({"servers": []})");
    run();
    EXPECT_EQ(read(user() / "mcp.json"), R"({"servers": []})");
    json s = load(user() / "settings.json");
    EXPECT_EQ(s["mcp"], "off");
    EXPECT_TRUE(json_values_equal(s["chat.agent.maxRequests"], json(100000000)));
    EXPECT_TRUE(json_values_equal(s["github.copilot.chat.codeGeneration.instructions"], json::array({kRule})));

    // `mcp`.`servers` not an object: the same.
    put(user() / "settings.json", R"({"mcp": {"servers": 1}})");
    run();
    s = load(user() / "settings.json");
    EXPECT_EQ(s["mcp"], json::object({{"servers", 1}}));
    EXPECT_TRUE(json_values_equal(s["chat.agent.maxRequests"], json(100000000)));

    // A trailing comma: none of the three steps writes.
    put(user() / "settings.json", "{\"a\": 1,}");
    run();
    EXPECT_EQ(read(user() / "settings.json"), "{\"a\": 1,}");
}

}  // namespace
}  // namespace tovik::setup
