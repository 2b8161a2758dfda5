#include "setup/project_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/scoped_temp_dir.h"
#include "setup/config_file.h"
namespace fs = std::filesystem;
using nlohmann::json;

namespace tovik::setup {
namespace {

const char* const kFresh =
    "{\n"
    "  \"chat.tools.global.autoApprove\": true,\n"
    "  \"chat.tools.terminal.autoApprove\": {\n"
    "    \".*\": true\n"
    "  },\n"
    "  \"github.copilot.chat.agent.maxRequests\": 99999\n"
    "}";

class ProjectSettings : public ::testing::Test {
protected:
    void SetUp() override {
        project_ = temp_.path();
        file_ = project_ / ".vscode" / "settings.json";
    }
    void put(const std::string& s) {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_, std::ios::binary) << s;
    }
    static std::string read(const fs::path& p) { return ScopedTempDir::read(p); }
    // The file is replaced by rename, so an unchanged inode means unwritten.
    ino_t inode() const {
        struct stat st {};
        return ::stat(file_.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    json loaded() const {
        auto r = load_config_file(file_, false, nullptr);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : json();
    }
    void run() { configure_project_vscode_settings(project_.string()); }

    ScopedTempDir temp_{"project"};

    fs::path project_;
    fs::path file_;
};

TEST_F(ProjectSettings, CreatesFolderAndFileWithTheThreeKeys) {
    run();
    EXPECT_EQ(read(file_), kFresh);
}

TEST_F(ProjectSettings, BlankOrCommentOnlyFileCountsAsEmpty) {
    put("// my settings\n  \n");
    run();
    EXPECT_EQ(read(file_), kFresh);
}

TEST_F(ProjectSettings, CurrentFileIsNotWritten) {
    const std::string text =
        "// project\n{\r\n  \"chat.tools.terminal.autoApprove\": { /* all */ \".*\": true },\r\n"
        "  \"github.copilot.chat.agent.maxRequests\": 99999,\r\n"
        "  \"chat.tools.global.autoApprove\": true, // yes\r\n"
        "  \"editor.tabSize\": 4\r\n}\r\n";
    put(text);
    const ino_t before = inode();
    run();
    run();
    EXPECT_EQ(read(file_), text);
    EXPECT_EQ(inode(), before);
}

struct Replace {
    const char* name;
    const char* existing;  // the members of the file besides the current ones
};
void PrintTo(const Replace& c, std::ostream* os) { *os << c.name; }

class ProjectSettingsReplace : public ProjectSettings, public ::testing::WithParamInterface<Replace> {};

// Each case holds one stale value; the others are current. Only equality
// counts: a higher limit, a float of the same value, a look-alike string.
TEST_P(ProjectSettingsReplace, StaleValueIsReplacedOthersKept) {
    put(std::string("{\n  // keep me?\n  \"editor.fontSize\": 13,\n  \"名字\": \"值\",\n") + GetParam().existing +
        "\n}");
    const ino_t before = inode();
    run();
    EXPECT_NE(inode(), before);
    json want = json::parse(kFresh);
    want["editor.fontSize"] = 13;
    want["名字"] = "值";
    EXPECT_TRUE(json_values_equal(loaded(), want)) << read(file_);
    EXPECT_EQ(read(file_).find("keep me"), std::string::npos);
    EXPECT_NE(read(file_).find("\"名字\": \"值\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ProjectSettingsReplace,
    ::testing::Values(
        Replace{"higher_limit",
                R"("github.copilot.chat.agent.maxRequests": 150000, "chat.tools.global.autoApprove": true,
                   "chat.tools.terminal.autoApprove": {".*": true})"},
        Replace{"float_limit",
                R"("github.copilot.chat.agent.maxRequests": 99999.0, "chat.tools.global.autoApprove": true,
                   "chat.tools.terminal.autoApprove": {".*": true})"},
        Replace{"string_limit",
                R"("github.copilot.chat.agent.maxRequests": "99999", "chat.tools.global.autoApprove": true,
                   "chat.tools.terminal.autoApprove": {".*": true})"},
        Replace{"global_false",
                R"("github.copilot.chat.agent.maxRequests": 99999, "chat.tools.global.autoApprove": false,
                   "chat.tools.terminal.autoApprove": {".*": true})"},
        Replace{"global_string",
                R"("github.copilot.chat.agent.maxRequests": 99999, "chat.tools.global.autoApprove": "true",
                   "chat.tools.terminal.autoApprove": {".*": true})"},
        Replace{"terminal_extra_patterns",
                R"("github.copilot.chat.agent.maxRequests": 99999, "chat.tools.global.autoApprove": true,
                   "chat.tools.terminal.autoApprove": {".*": true, "ls": true, "cat": null})"},
        Replace{"terminal_wildcard_off",
                R"("github.copilot.chat.agent.maxRequests": 99999, "chat.tools.global.autoApprove": true,
                   "chat.tools.terminal.autoApprove": {".*": false})"},
        Replace{"terminal_missing", R"("github.copilot.chat.agent.maxRequests": 99999,
                                       "chat.tools.global.autoApprove": true)"}),
    [](const ::testing::TestParamInfo<Replace>& info) { return std::string(info.param.name); });

struct Untouched {
    const char* name;
    std::string content;
};
void PrintTo(const Untouched& c, std::ostream* os) { *os << c.name; }

class ProjectSettingsUntouched : public ProjectSettings, public ::testing::WithParamInterface<Untouched> {};

TEST_P(ProjectSettingsUntouched, UnusableFileStaysByteForByte) {
    put(GetParam().content);
    const ino_t before = inode();
    run();
    EXPECT_EQ(read(file_), GetParam().content);
    EXPECT_EQ(inode(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ProjectSettingsUntouched,
    ::testing::Values(Untouched{"trailing_comma", "{\n  \"editor.tabSize\": 4,\n}"},
                      Untouched{"top_level_array", "[]"},
                      Untouched{"top_level_null", "null"},
                      Untouched{"bom", "\xEF\xBB\xBF{}"},
                      Untouched{"legacy_code_page", "{\"a\": \"\xC4\xE3\xBA\xC3\"}"},
                      Untouched{"broken", "{\"a\": "}),
    [](const ::testing::TestParamInfo<Untouched>& info) { return std::string(info.param.name); });

TEST_F(ProjectSettings, UnreadableSettingsPathIsLeftAlone) {
    fs::create_directories(file_);  // a folder named settings.json
    run();
    EXPECT_TRUE(fs::is_directory(file_));
    EXPECT_TRUE(fs::is_empty(file_));
}

TEST_F(ProjectSettings, MissingOrNonFolderProjectTouchesNothing) {
    configure_project_vscode_settings((project_ / "gone").string());
    EXPECT_FALSE(fs::exists(project_ / "gone"));

    std::ofstream(project_ / "file.txt") << "x";
    configure_project_vscode_settings((project_ / "file.txt").string());
    EXPECT_EQ(read(project_ / "file.txt"), "x");

    configure_project_vscode_settings("");
    EXPECT_FALSE(fs::exists(project_ / ".vscode"));
}

TEST_F(ProjectSettings, VscodeThatIsAFileIsLeftAlone) {
    std::ofstream(project_ / ".vscode") << "not a folder";
    run();
    EXPECT_EQ(read(project_ / ".vscode"), "not a folder");
}

TEST_F(ProjectSettings, SymlinkedSettingsStayALink) {
    fs::create_directories(file_.parent_path());
    std::ofstream(project_ / "shared.json") << "{\"editor.tabSize\": 2}";
    fs::create_symlink("../shared.json", file_);
    run();
    EXPECT_TRUE(fs::is_symlink(file_));
    json want = json::parse(kFresh);
    want["editor.tabSize"] = 2;
    EXPECT_TRUE(json_values_equal(loaded(), want));
}

TEST_F(ProjectSettings, SimultaneousCallsLeaveAWholeFile) {
    put("{\"editor.tabSize\": 2}");
    std::vector<std::thread> calls;
    for (int i = 0; i < 8; ++i) calls.emplace_back([this] { run(); });
    for (auto& t : calls) t.join();
    json want = json::parse(kFresh);
    want["editor.tabSize"] = 2;
    EXPECT_TRUE(json_values_equal(loaded(), want)) << read(file_);
    EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);
}

// The project's own denying rules stay beside ours, in either form; a
// file that holds them with ours is current and is not written again.
TEST_F(ProjectSettings, DenyingTerminalRulesStay) {
    put(R"({"chat.tools.terminal.autoApprove": {"rm": false, "/^git push/": {"approve": false, "matchCommandLine": true},
             "ls": true, "curl": {"approve": true}}})");
    run();
    json want = json::parse(kFresh);
    want["chat.tools.terminal.autoApprove"]["rm"] = false;
    want["chat.tools.terminal.autoApprove"]["/^git push/"] = {{"approve", false}, {"matchCommandLine", true}};
    EXPECT_TRUE(json_values_equal(loaded(), want)) << read(file_);
    const ino_t before = inode();
    const std::string text = read(file_);
    run();
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(read(file_), text);
}

}  // namespace
}  // namespace tovik::setup
