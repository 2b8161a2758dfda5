/*
 * Exercises the configuration file functions from text up to disk: comment stripping, strict
 * parsing, value comparison, serialisation, loading and saving, and key chains. The functions on
 * text and values run from tables of named cases, while the file functions work on real files,
 * modes and symbolic links below a temporary folder. `json_values_equal` has a table of its own
 * and also judges results in the other groups, because nlohmann's `==` would let 1 pass for 1.0. A
 * fault in it can therefore show up as failures, or as false passes, far from its own table.
 */
#include "setup/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/scoped_temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tovik::setup {
namespace {

// ---- comment stripping ------------------------------------------------------

struct StripCase {
    // Becomes the last part of the test's name, so GoogleTest needs it unique within the table and
    // made of ASCII letters, digits and underscores only.
    const char* name;
    std::string in;
    std::string out;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `StripCase`. Failures then show the case name instead of a dump of the struct's bytes.
void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

class StripJsonComments : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripJsonComments, Strips) { EXPECT_EQ(strip_json_comments(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Texts, StripJsonComments,
    ::testing::Values(
        StripCase{"no_comments", R"({"a": [1, 2]})", R"({"a": [1, 2]})"},
        StripCase{"line_comment_keeps_lf", "{\n// note\n\"a\": 1\n}", "{\n\n\"a\": 1\n}"},
        StripCase{"line_comment_takes_cr", "{ // note\r\n\"a\": 1\r\n}", "{ \n\"a\": 1\r\n}"},
        StripCase{"line_comment_at_end", "{\"a\": 1} // bye", "{\"a\": 1} "},
        StripCase{"only_a_comment", "// nothing here", ""},
        StripCase{"block_comment", "{/* x */\"a\": /* y\n z */1}", "{\"a\": 1}"},
        StripCase{"empty_block", "[/**/1]", "[1]"},
        StripCase{"slash_star_slash_stays_open", "[/*/ 1 */2]", "[2]"},
        StripCase{"star_run_closes", "[/* a **/3]", "[3]"},
        StripCase{"blocks_do_not_nest", "/* a /* b */ c */", " c */"},
        StripCase{"unterminated_block", "{\"a\": 1 /* open", "{\"a\": 1 "},
        StripCase{"url_in_string", R"({"u": "https://example.com/a"})", R"({"u": "https://example.com/a"})"},
        StripCase{"block_opener_in_string", R"({"g": "src/*.cpp"} /* c */)", R"({"g": "src/*.cpp"} )"},
        StripCase{"escaped_quote_then_slashes", R"({"s": "say \"//hi\" // x"} // c)",
                  R"({"s": "say \"//hi\" // x"} )"},
        StripCase{"escaped_backslash_ends_string", R"({"p": "C:\\"} // c)", R"({"p": "C:\\"} )"},
        StripCase{"backslash_last_in_text", "\"abc\\", "\"abc\\"},
        StripCase{"unterminated_string_keeps_all", "\"abc // not a comment", "\"abc // not a comment"},
        StripCase{"lone_slash", "1 / 2", "1 / 2"},
        StripCase{"slash_then_quote_opens_string", "/\"//\"", "/\"//\""},
        StripCase{"slash_at_end", "[1]/", "[1]/"},
        StripCase{"trailing_comma_and_bom_stay", "\xEF\xBB\xBF{\"a\": 1,}", "\xEF\xBB\xBF{\"a\": 1,}"},
        StripCase{"non_ascii_kept", "{\"名\": \"值\"} // 注释", "{\"名\": \"值\"} "}),
    [](const ::testing::TestParamInfo<StripCase>& info) { return std::string(info.param.name); });

// ---- parsing ----------------------------------------------------------------

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct ParseCase {
    const char* name;
    std::string text;
    bool ok;
    json expect = nullptr;  // compared with json_values_equal when ok
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseConfigText : public ::testing::TestWithParam<ParseCase> {};

// The first check must be an ASSERT: after a mismatch `*r` could be read from a failed result. The
// message picks `dump()` or `error()` for the same reason.
TEST_P(ParseConfigText, ReadsStrictJson) {
    const ParseCase& c = GetParam();
    auto r = parse_config_text(c.text);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->dump() : r.error());
    if (c.ok) EXPECT_TRUE(json_values_equal(*r, c.expect)) << r->dump();
}

// The depth cases pin the limit from both sides: 127 nested arrays parse, 128 do not. One object
// around 127 arrays is refused too, so both kinds of container share one count. Comments and
// trailing commas are errors here; only the comments can be removed beforehand by
// `strip_json_comments`, so a trailing comma still makes a file unusable.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseConfigText,
    ::testing::Values(
        ParseCase{"object", " \t\r\n{\"a\": [true, null]} \n", true, json{{"a", {true, nullptr}}}},
        ParseCase{"top_level_array_parses", "[1]", true, json::array({1})},
        ParseCase{"bom", "\xEF\xBB\xBF{}", false},
        ParseCase{"trailing_comma", "{\"a\": 1,}", false},
        ParseCase{"trailing_text", "{} x", false},
        ParseCase{"two_values", "{} {}", false},
        ParseCase{"comment_not_allowed", "{} // c", false},
        ParseCase{"form_feed_is_not_white_space", "\f{}", false},
        ParseCase{"single_quotes", "{'a': 1}", false},
        ParseCase{"lone_surrogate_escape", R"({"a": "\ud800"})", false},
        ParseCase{"control_char_in_string", "{\"a\": \"x\ty\"}", false},
        ParseCase{"depth_127", nested(127), true, json::parse(nested(127))},
        ParseCase{"depth_128", nested(128), false},
        ParseCase{"depth_128_objects", "{\"a\":" + nested(127) + "}", false},
        ParseCase{"huge_float", "{\"a\": 1e400}", false},
        ParseCase{"duplicate_key_later_wins", R"({"a": 1, "b": 2, "a": {"c": 3}})", true,
                  json{{"a", {{"c", 3}}}, {"b", 2}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ParseConfigNumbers, KeepTheirKind) {
    // The large values sit on either side of the 64-bit limits: `umax` is 2^64 - 1 and `big` one
    // more, `imin` is -2^63 and `small` one less. The inner value of each pair must stay an
    // integer, the outer one becomes a double.
    auto r = parse_config_text(
        R"({"f": 99999.0, "i": 99999, "e": 1e2, "umax": 18446744073709551615,
            "big": 18446744073709551616, "imin": -9223372036854775808,
            "small": -9223372036854775809, "negzero": -0})");
    ASSERT_TRUE(r.ok()) << r.error();
    const json& d = *r;
    EXPECT_TRUE(d["f"].is_number_float());
    // True for signed and unsigned storage alike, so this does not fix which of the two a parsed
    // 99999 gets.
    EXPECT_TRUE(d["i"].is_number_integer());
    // The exponent alone makes it a float, although 1e2 is the whole number 100.
    EXPECT_TRUE(d["e"].is_number_float());
    EXPECT_TRUE(d["umax"].is_number_unsigned());
    EXPECT_EQ(d["umax"].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_TRUE(d["big"].is_number_float());
    EXPECT_TRUE(d["imin"].is_number_integer());
    EXPECT_EQ(d["imin"].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(d["small"].is_number_float());
    // Without a fraction or exponent, -0 must load as an integer and not as the float -0.0.
    EXPECT_TRUE(d["negzero"].is_number_integer());
}

// ---- equality ---------------------------------------------------------------

struct EqCase {
    const char* name;
    json a;
    json b;
    bool equal;
};
void PrintTo(const EqCase& c, std::ostream* os) { *os << c.name; }

class JsonValuesEqual : public ::testing::TestWithParam<EqCase> {};

TEST_P(JsonValuesEqual, Compares) {
    const EqCase& c = GetParam();
    EXPECT_EQ(json_values_equal(c.a, c.b), c.equal);
    // The swapped call is no repetition: the comparison looks the keys of its first argument up in
    // the second, and for mixed integers it branches on which side is unsigned.
    EXPECT_EQ(json_values_equal(c.b, c.a), c.equal);
}

// -1 converted to an unsigned 64-bit integer is exactly UINT64_MAX, so only the sign check in
// `same_integer` keeps that pair apart. The two spellings of an accented e show that no Unicode
// normalisation takes place. The empty object and the empty array have the same size and differ by
// type alone.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonValuesEqual,
    ::testing::Values(
        EqCase{"int_vs_float", json::parse("86400"), json::parse("86400.0"), false},
        EqCase{"built_int_vs_parsed_unsigned", json(99999), json::parse("99999"), true},
        EqCase{"negative_vs_unsigned_max", json(-1), json(UINT64_MAX), false},
        EqCase{"floats", json(1.5), json::parse("15e-1"), true},
        EqCase{"null_vs_false", json(nullptr), json(false), false},
        EqCase{"bool_vs_int", json(true), json(1), false},
        EqCase{"string_vs_bool", json("true"), json(true), false},
        EqCase{"strings_bytewise", json("e\xCC\x81"), json("\xC3\xA9"), false},
        EqCase{"array_order_matters", json::array({1, 2}), json::array({2, 1}), false},
        EqCase{"array_length", json::array({1}), json::array({1, 1}), false},
        EqCase{"object_order_irrelevant", json::parse(R"({"a":1,"b":[2]})"), json::parse(R"({"b":[2],"a":1})"),
               true},
        EqCase{"object_extra_key", json{{".*", true}}, json{{".*", true}, {"rm", false}}, false},
        EqCase{"nested_float_inside", json{{"t", {1, 2}}}, json::parse(R"({"t": [1, 2.0]})"), false},
        EqCase{"empty_object_vs_array", json::object(), json::array(), false}),
    [](const ::testing::TestParamInfo<EqCase>& info) { return std::string(info.param.name); });

// ---- serialisation ----------------------------------------------------------

TEST(DumpConfigDocument, IndentsSortsAndEscapesLikeAnEditor) {
    auto doc = parse_config_text(
        R"({"b": {"z": [], "y": {}, "x": [1, "二"]}, "a": 1.5, "Z": null, "s": "a/b\"\\\b\f\n\r\t\u0001\u001F\u007f"})");
    ASSERT_TRUE(doc.ok()) << doc.error();
    (*doc)["big"] = 1e300;
    (*doc)["whole"] = 100000000.0;
    // Keys sort by byte, so `Z` (0x5A) comes before `a` (0x61), and `b` before the longer `big`.
    // The solidus and 0x7F are written unescaped, while control characters without a short escape
    // get lower-case hex. The `.0` of `whole` has to survive: without it the number would read
    // back as an integer and the comparison at the end would fail.
    const std::string expected =
        "{\n"
        "  \"Z\": null,\n"
        "  \"a\": 1.5,\n"
        "  \"b\": {\n"
        "    \"x\": [\n"
        "      1,\n"
        "      \"二\"\n"
        "    ],\n"
        "    \"y\": {},\n"
        "    \"z\": []\n"
        "  },\n"
        "  \"big\": 1e+300,\n"
        "  \"s\": \"a/b\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\",\n"
        "  \"whole\": 100000000.0\n"
        "}";
    EXPECT_EQ(dump_config_document(*doc), expected);
    EXPECT_EQ(dump_config_document(json::object()), "{}");
    // Floats read back to the same value and kind.
    auto back = parse_config_text(expected);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(json_values_equal(*back, *doc));
}

// ---- files ------------------------------------------------------------------

class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
    }
    // Binary mode keeps CR and LF as given. The temporary stream closes at the end of the
    // statement, so the bytes are in the file before the next call reads it. An existing file is
    // truncated; a missing parent folder is not created.
    void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
    static std::string read(const fs::path& p) { return ScopedTempDir::read(p); }
    ScopedTempDir temp_{"config"};
    fs::path dir_;
};

struct LoadCase {
    const char* name;
    std::string content;
    bool strip;
    // `Start` expects the starting document back, `Doc` expects the value in `doc`, and `Unusable`
    // expects an error. `doc` is looked at for `Doc` only.
    enum { Start, Doc, Unusable } outcome;
    json doc = nullptr;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// `ConfigFiles` already derives from `::testing::Test`, so only the parameter interface is added;
// `TestWithParam` would bring in a second `Test` base.
class LoadConfigFile : public ConfigFiles, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadConfigFile, LoadsOrRefuses) {
    const LoadCase& c = GetParam();
    // Not an empty object, so that getting the starting document back cannot be mistaken for a
    // freshly made `{}`.
    const json start = {{"mcpServers", json::object()}};
    put(dir_ / "f.json", c.content);
    auto r = load_config_file(dir_ / "f.json", c.strip, start);
    switch (c.outcome) {
        case LoadCase::Start:
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_TRUE(json_values_equal(*r, start)) << r->dump();
            break;
        case LoadCase::Doc:
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_TRUE(json_values_equal(*r, c.doc)) << r->dump();
            break;
        case LoadCase::Unusable:
            EXPECT_FALSE(r.ok()) << r->dump();
            break;
    }
}

// The order of steps in the loader decides several cases. UTF-8 is checked before comments are
// stripped, so a bad byte inside a comment still refuses the file. Blankness is tested after
// stripping: `only_comments` shrinks to two line feeds and counts as empty, but with stripping off
// `// c` reaches the parser and fails. A lone byte-order mark is not white space, so it is an
// error and not an empty file.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadConfigFile,
    ::testing::Values(
        LoadCase{"empty", "", true, LoadCase::Start},
        LoadCase{"white_space", " \r\n\t\n", true, LoadCase::Start},
        LoadCase{"only_comments", "// a\n/* b */\n", true, LoadCase::Start},
        LoadCase{"comments_stripped", "{\n  // c\n  \"a\": \"http://x\" /* d */\n}", true, LoadCase::Doc,
                 json{{"a", "http://x"}}},
        LoadCase{"comment_with_strip_off", "{\"a\": 1} // c", false, LoadCase::Unusable},
        LoadCase{"only_comment_with_strip_off", "// c", false, LoadCase::Unusable},
        LoadCase{"bom", "\xEF\xBB\xBF{\"a\": 1}", true, LoadCase::Unusable},
        LoadCase{"bom_only", "\xEF\xBB\xBF", true, LoadCase::Unusable},
        LoadCase{"legacy_code_page", "{\"a\": \"\xC4\xE3\xBA\xC3\"}", true, LoadCase::Unusable},
        LoadCase{"invalid_utf8_inside_comment", "{} // \xff", true, LoadCase::Unusable},
        LoadCase{"trailing_comma", "{\"a\": 1,\n}", true, LoadCase::Unusable},
        LoadCase{"top_level_array", "[]", true, LoadCase::Unusable},
        LoadCase{"top_level_string", "\"x\"", true, LoadCase::Unusable},
        LoadCase{"top_level_null", "null", true, LoadCase::Unusable},
        LoadCase{"truncated", "{\"a\": ", true, LoadCase::Unusable}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigFiles, MissingOrUnreadablePaths) {
    const json start = json::object();
    auto missing = load_config_file(dir_ / "nope.json", true, start);
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->empty());
    // A path below a file cannot exist: that is a missing file too.
    put(dir_ / "plain", "x");
    EXPECT_TRUE(load_config_file(dir_ / "plain" / "f.json", true, start).ok());
    // Something that exists but cannot be read as a file is left alone.
    fs::create_directory(dir_ / "folder.json");
    // `refuse_non_regular` lets folders pass, so this error has to come from the read itself.
    EXPECT_FALSE(load_config_file(dir_ / "folder.json", true, start).ok());
}

TEST_F(ConfigFiles, SaveCreatesFoldersAndRoundTrips) {
    const fs::path f = dir_ / "a" / "b" / "settings.json";
    json doc = {{"名字", "值"}, {"Upper", 1}, {"lower", {{"k", true}}}};
    ASSERT_TRUE(save_config_file(f, doc).ok());
    // The non-ASCII key comes last because its UTF-8 bytes are all above the ASCII range. The text
    // ends at the brace, without a line feed.
    EXPECT_EQ(read(f), "{\n  \"Upper\": 1,\n  \"lower\": {\n    \"k\": true\n  },\n  \"名字\": \"值\"\n}");
    auto back = load_config_file(f, true, json::object());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(json_values_equal(*back, doc));
}

TEST_F(ConfigFiles, SaveFailsWhenFolderCannotBeMade) {
    put(dir_ / "file", "keep");
    // A regular file stands where a folder is needed, so the save gives up while creating folders,
    // before it writes anything.
    EXPECT_FALSE(save_config_file(dir_ / "file" / "sub" / "x.json", json::object()).ok());
    EXPECT_EQ(read(dir_ / "file"), "keep");
}

TEST_F(ConfigFiles, SaveWritesThroughSymlinkAndKeepsMode) {
    put(dir_ / "real.json", "{}");
    // 0600 is narrower than what a new file gets under a common umask, so a replacement that
    // forgot to carry the mode over would show.
    ASSERT_EQ(::chmod((dir_ / "real.json").c_str(), 0600), 0);
    // The target is relative and resolves against the link's own folder, not the working directory
    // of the test.
    fs::create_symlink("real.json", dir_ / "link.json");
    ASSERT_TRUE(save_config_file(dir_ / "link.json", json{{"a", 1}}).ok());
    // A replacement that renamed the new file over the given path would turn the link into a
    // regular file and leave `real.json` with its old text.
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
    EXPECT_EQ(read(dir_ / "real.json"), "{\n  \"a\": 1\n}");
    EXPECT_EQ(fs::status(dir_ / "real.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigFiles, BackupKeepsCommentedTextOnceBesideTheLink) {
    fs::create_directory(dir_ / "dotfiles");
    const fs::path real = dir_ / "dotfiles" / "mcp.json";
    const std::string commented = "{\n  // mine\n  \"a\": 1\n}\n";
    put(real, commented);
    // The copy is a new file and must take over these bits, which is checked below, so that the
    // old text is not readable by more accounts than the original was.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    fs::create_symlink(real, dir_ / "mcp.json");
    const fs::path copy = dir_ / "mcp.json.mcp-ai-tovik.bak";
    EXPECT_EQ(config_backup_path(dir_ / "mcp.json"), copy);

    ASSERT_TRUE(save_config_file_with_backup(dir_ / "mcp.json", json{{"a", 2}}).ok());
    EXPECT_EQ(read(copy), commented);
    EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(fs::is_symlink(dir_ / "mcp.json"));
    EXPECT_EQ(read(real), "{\n  \"a\": 2\n}");
    // The copy's name is built from the path as given, not from the link's target, so nothing may
    // appear next to the real file.
    EXPECT_FALSE(fs::exists(dir_ / "dotfiles" / "mcp.json.mcp-ai-tovik.bak"));

    // New comments later: the first copy stays as it was.
    put(real, "/* again */ {}");
    // The text holds a comment again, so a copy is attempted again. Finding one already there must
    // count as success, or a commented file could be saved only once.
    ASSERT_TRUE(save_config_file_with_backup(dir_ / "mcp.json", json{{"a", 3}}).ok());
    EXPECT_EQ(read(copy), commented);
    EXPECT_EQ(read(real), "{\n  \"a\": 3\n}");
}

TEST_F(ConfigFiles, BackupOnlyForComments) {
    // No comment (a URL's two solidi are no comment), or no file: no copy.
    put(dir_ / "s.json", R"({"u": "https://x/y"})");
    ASSERT_TRUE(save_config_file_with_backup(dir_ / "s.json", json{{"a", 1}}).ok());
    ASSERT_TRUE(save_config_file_with_backup(dir_ / "new.json", json{{"a", 1}}).ok());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The comparison is exact, so the folder must start out empty, and a temporary file left
    // behind by either save would fail it as well. Sorting comes first because directory iteration
    // has no fixed order.
    EXPECT_EQ(names, (std::vector<std::string>{"new.json", "s.json"}));
}

TEST_F(ConfigFiles, NoRewriteWithoutBackup) {
    // A name that fits while the copy's longer name does not: the copy
    // cannot be made (even as root), so the commented file keeps its bytes.
    const fs::path f = dir_ / (std::string(245, 'n') + ".json");
    // The name has 245 + 5 = 250 bytes, within the usual limit of 255; the 17 bytes of the suffix
    // take the copy's name to 267. The comment in the content is essential: without it no copy
    // would be attempted and the save would go through.
    put(f, "{} // c");
    EXPECT_FALSE(save_config_file_with_backup(f, json{{"a", 1}}).ok());
    EXPECT_EQ(read(f), "{} // c");
}

// ---- key chains -------------------------------------------------------------

TEST(ObjectChain, FindsAndAddsOnlyObjects) {
    json doc = json::parse(R"({"mcp": {"servers": {"x": 1}}, "bad": {"servers": "text"}, "arr": []})");
    ASSERT_NE(find_object_chain(doc, {"mcp", "servers"}), nullptr);
    // The last link must be an object too: `x` exists but holds a number.
    EXPECT_EQ(find_object_chain(doc, {"mcp", "servers", "x"}), nullptr);
    EXPECT_EQ(find_object_chain(doc, {"bad", "servers"}), nullptr);
    EXPECT_EQ(find_object_chain(doc, {"none"}), nullptr);

    // A deep copy, against which the two refused calls are checked for having left nothing behind.
    const json before = doc;
    EXPECT_EQ(ensure_object_chain(doc, {"bad", "servers"}), nullptr);
    EXPECT_EQ(ensure_object_chain(doc, {"arr", "servers"}), nullptr);
    EXPECT_TRUE(json_values_equal(doc, before));

    // The pointer leads into `doc` itself, so what is written through it shows up there. Both
    // links were missing and are added as empty objects.
    json* made = ensure_object_chain(doc, {"new", "servers"});
    ASSERT_NE(made, nullptr);
    (*made)["me"] = true;
    EXPECT_TRUE(json_values_equal(doc["new"], json{{"servers", {{"me", true}}}}));
    // An existing chain is returned as it stands: the size of 1 is the old member `x`, which a
    // fresh empty object would have lost.
    EXPECT_EQ(ensure_object_chain(doc, {"mcp", "servers"})->size(), 1u);

    json top = json::array();
    // An array at the top is refused even though no link has been looked at yet.
    EXPECT_EQ(ensure_object_chain(top, {"servers"}), nullptr);
}

}  // namespace
}  // namespace tovik::setup
