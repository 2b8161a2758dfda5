// The update scripts' texts: the command interpreter's is filled in with the
// paths so that no path changes what it does; the shell's takes them as
// arguments.
#include "update/update_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tovik::update {
namespace {

// The 20 lines with the two paths put in as they must appear.
std::string expected_cmd_script(const std::string& exe, const std::string& exe_new) {
    const std::vector<std::string> lines = {
        "@echo off",
        "REM MCP AI Tovik Auto Update Script",
        "REM 等待原进程退出",
        "timeout /t 2 /nobreak >nul",
        "",
        "REM 替换文件",
        "del \"" + exe + "\" 2>nul",
        "if exist \"" + exe + "\" (",
        "    timeout /t 3 /nobreak >nul",
        "    del \"" + exe + "\" 2>nul",
        ")",
        "move /Y \"" + exe_new + "\" \"" + exe + "\"",
        "",
        "REM 启动新版本",
        "if exist \"" + exe + "\" (",
        "    start \"\" \"" + exe + "\"",
        ")",
        "",
        "REM 清理脚本自身",
        "del \"%~f0\"",
    };
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

TEST(CmdUpdateScript, PathsGoInBetweenQuotesWithPercentDoubled) {
    struct Case {
        std::string path;    // the executable; the new one is path + ".new"
        std::string quoted;  // how it stands between the quotes
    };
    const Case cases[] = {
        {"C:\\Tools\\app.exe", "C:\\Tools\\app.exe"},
        {"C:\\Program Files\\Tovik\\app.exe", "C:\\Program Files\\Tovik\\app.exe"},
        // cmd's operators and brackets are plain text between quotes, also
        // inside the script's "if exist (...)" blocks.
        {"C:\\a&b|c<d>e^f\\app.exe", "C:\\a&b|c<d>e^f\\app.exe"},
        {"C:\\x (86)\\app).exe", "C:\\x (86)\\app).exe"},
        {"C:\\semi;colon,comma=eq\\app.exe", "C:\\semi;colon,comma=eq\\app.exe"},
        // A variable reference stays text: %% is a literal % in a batch file.
        {"C:\\100%\\%PATH%\\app.exe", "C:\\100%%\\%%PATH%%\\app.exe"},
        {"C:\\%~f0\\app.exe", "C:\\%%~f0\\app.exe"},
        {"\\\\server\\share\\app.exe", "\\\\server\\share\\app.exe"},
    };
    for (const auto& c : cases) {
        auto text = cmd_update_script(c.path, c.path + ".new");
        ASSERT_TRUE(text) << c.path << ": " << text.error();
        EXPECT_EQ(*text, expected_cmd_script(c.quoted, c.quoted + ".new")) << c.path;
    }
}

TEST(CmdUpdateScript, RefusesPathsThatCannotBeQuoted) {
    const std::string cases[] = {
        "C:\\say \"hi\"\\app.exe",   // would end the quotes
        "C:\\bang!\\app.exe",        // delayed expansion
        "C:\\line\nbreak\\app.exe",  // ends the command
        "C:\\cr\rhere\\app.exe",
        "C:\\tab\there\\app.exe",
        std::string("C:\\nul\0byte", 11),
        "C:\\wild*\\app.exe",        // del's patterns
        "C:\\what?\\app.exe",
        "C:\\用户\\app.exe",         // the console's code page may not carry it
        "C:\\caf\xc3\xa9\\app.exe",
        "",
    };
    for (const auto& bad : cases) {
        EXPECT_FALSE(cmd_update_script(bad, "C:\\ok\\app.exe.new")) << bad;
        EXPECT_FALSE(cmd_update_script("C:\\ok\\app.exe", bad)) << bad;
    }
}

TEST(CmdUpdateScript, LinesEndInALineFeedOnly) {
    auto text = cmd_update_script("C:\\Tools\\app.exe", "C:\\Tools\\app.exe.new");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find('\r'), std::string::npos);
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 20);
    EXPECT_EQ(text->back(), '\n');
}

TEST(ShellUpdateScript, TakesItsValuesAsArguments) {
    const std::string_view text = shell_update_script();
    EXPECT_TRUE(text.starts_with("#!/bin/sh\n"));
    for (std::string_view use : {"pid=$1", "exe=$2", "new=$3", "mv -f -- \"$new\" \"$exe\"", "rm -f -- \"$0\""})
        EXPECT_NE(text.find(use), std::string_view::npos) << use;
}

}  // namespace
}  // namespace tovik::update
