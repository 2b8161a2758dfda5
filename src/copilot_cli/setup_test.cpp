/*
 * Checks how the Copilot CLI's start command is chosen. The name rule is tested on plain strings,
 * without touching the disk; the command rule runs a table of cases against a temporary home
 * folder. Each row first arranges the installed path, then compares the command and arguments that
 * come back. The order of the rules matters, so some rows satisfy two of them at once.
 */
#include "copilot_cli/setup.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/scoped_temp_dir.h"

namespace fs = std::filesystem;

namespace tovik::copilot_cli {
namespace {

TEST(CopilotCliFileName, ExactNameOnly) {
    // Besides letter case, these cover the near misses: a longer name, a trailing slash, and the
    // right name on a folder in the middle of the path instead of at its end.
    const std::pair<const char*, bool> cases[] = {
        {"copilot-cli-tovik", true},
        {"copilot-cli-tovik.exe", true},
        {"/home/u/.local/bin/copilot-cli-tovik", true},
        {"./copilot-cli-tovik.exe", true},
        {"Copilot-CLI-Tovik", false},
        {"/x/copilot-cli-tovik.EXE", false},
        {"/x/copilot-cli-tovik2", false},
        {"/x/copilot-cli-tovik/", false},
        {"/copilot-cli-tovik/mcp-ai-tovik", false},
        {"mcp-ai-tovik", false},
        {"", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(is_copilot_cli_file_name(text), want) << text;
}

// Gives the tests a home folder of their own, so a copy installed in the real one cannot change
// the outcome. SetUp only works out the paths; the bin folder does not exist until a row creates
// it.
class CopilotCommandRows : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = temp_.path();
        bin_ = home_ / ".local" / "bin";
    }
    ScopedTempDir temp_{"copilot"};
    fs::path home_, bin_;
};

TEST_F(CopilotCommandRows, FirstMatchingRowDecides) {
    using Args = std::vector<std::string>;
    const std::string exe = "/opt/tovik/mcp-ai-tovik";
    // Passes the name rule, so with nothing installed it starts without arguments; with something
    // installed it must still lose to the installed path.
    const std::string named = "/opt/tovik/copilot-cli-tovik.exe";
    const std::string installed = (bin_ / "copilot-cli-tovik").string();

    struct Row {
        const char* name;
        // A plain function pointer, so the lambdas assigned to it must not capture; what they need
        // comes in as parameters.
        void (*setup)(const fs::path& bin, const std::string& exe);
        std::string exe;
        std::string command;
        Args args;
    };
    auto nothing = [](const fs::path&, const std::string&) {};
    // The file is not made executable: existence alone decides, not whether it could be started.
    auto file = [](const fs::path& bin, const std::string&) {
        fs::create_directories(bin);
        std::ofstream(bin / "copilot-cli-tovik") << "#!/bin/sh\n";
    };
    // A folder under the installed name is accepted too, since the rule asks for existence and not
    // for a regular file.
    auto folder = [](const fs::path& bin, const std::string&) { fs::create_directories(bin / "copilot-cli-tovik"); };
    auto link = [](const fs::path& bin, const std::string& target) {
        fs::create_directories(bin);
        std::ofstream(bin / "target") << "x";
        fs::create_symlink(bin / "target", bin / "copilot-cli-tovik");
        (void)target;
    };
    // The link itself is there but its target is not. The lookup follows links, so this must
    // behave as if nothing were installed.
    auto dangling = [](const fs::path& bin, const std::string&) {
        fs::create_directories(bin);
        fs::create_symlink(bin / "gone", bin / "copilot-cli-tovik");
    };
    // The lookup uses the name without a suffix, although the name rule for the executable accepts
    // both forms.
    auto exe_suffix = [](const fs::path& bin, const std::string&) {
        fs::create_directories(bin);
        std::ofstream(bin / "copilot-cli-tovik.exe") << "x";
    };
    const Row rows[] = {
        {"nothing_installed", nothing, exe, exe, {"copilot-server"}},
        {"named_executable", nothing, named, named, {}},
        {"named_without_suffix", nothing, "/x/copilot-cli-tovik", "/x/copilot-cli-tovik", {}},
        {"name_in_other_case", nothing, "/x/Copilot-Cli-Tovik.exe", "/x/Copilot-Cli-Tovik.exe", {"copilot-server"}},
        {"installed_file", file, exe, installed, {}},
        {"installed_folder", folder, exe, installed, {}},
        {"installed_link", link, exe, installed, {}},
        {"installed_wins_over_name", file, named, installed, {}},
        // The installed path is the executable itself: the name rule decides.
        {"installed_is_exe", file, installed, installed, {}},
        {"dangling_link", dangling, exe, exe, {"copilot-server"}},
        {"only_exe_suffix_installed", exe_suffix, exe, exe, {"copilot-server"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        // Clears what the previous row installed; otherwise a later row such as the dangling link
        // would find old files or fail to create its own.
        fs::remove_all(home_ / ".local", ec);
        r.setup(bin_, r.exe);
        CopilotCommand c = copilot_cli_command(r.exe, home_);
        EXPECT_EQ(c.command, r.command);
        EXPECT_EQ(c.args, r.args);
    }
    // No profile folder: only the name decides.
    EXPECT_EQ(copilot_cli_command(exe, std::nullopt).args, Args{"copilot-server"});
    // A path text that is not UTF-8 is registered with U+FFFD in its place.
    EXPECT_EQ(copilot_cli_command("/opt/\xff/x", std::nullopt).command, "/opt/\xEF\xBF\xBD/x");
}

}  // namespace
}  // namespace tovik::copilot_cli
