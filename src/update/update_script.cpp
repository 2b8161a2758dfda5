#include "update/update_script.h"

#include "platform/install_files.h"
#include "util/path_text.h"

namespace tovik::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShellScript = R"(#!/bin/sh
# MCP AI Tovik update script: replaces the executable once the program
# that wrote this script has ended, then starts the new version.
pid=$1
exe=$2
new=$3
while kill -0 "$pid" 2>/dev/null; do
    sleep 1
done
if mv -f -- "$new" "$exe"; then
    "$exe" </dev/null >/dev/null 2>&1 &
fi
rm -f -- "$0"
)";

// {0}: the executable, {1}: the new executable, each already quoted for
// its place between double quotes.
constexpr std::string_view kCmdScript[] = {
    "@echo off",
    "REM MCP AI Tovik Auto Update Script",
    "REM 等待原进程退出",
    "timeout /t 2 /nobreak >nul",
    "",
    "REM 替换文件",
    "del \"{0}\" 2>nul",
    "if exist \"{0}\" (",
    "    timeout /t 3 /nobreak >nul",
    "    del \"{0}\" 2>nul",
    ")",
    "move /Y \"{1}\" \"{0}\"",
    "",
    "REM 启动新版本",
    "if exist \"{0}\" (",
    "    start \"\" \"{0}\"",
    ")",
    "",
    "REM 清理脚本自身",
    "del \"%~f0\"",
};

// The text of `value` for a place between double quotes in a batch file.
Result<std::string> cmd_quoted(std::string_view value) {
    std::string out;
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e || c == '"' || c == '!' || c == '*' || c == '?')
            return make_error("路径含有无法在 cmd 脚本中安全引用的字符: " + std::string(value));
        if (c == '%') out += '%';  // %% is one literal % in a batch file
        out += c;
    }
    if (out.empty()) return make_error("路径为空");
    return out;
}

std::string fill(std::string_view line, const std::string& exe, const std::string& exe_new) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line.substr(i, 3) == "{0}") {
            out += exe;
            i += 2;
        } else if (line.substr(i, 3) == "{1}") {
            out += exe_new;
            i += 2;
        } else {
            out += line[i];
        }
    }
    return out;
}

}  // namespace

std::string_view shell_update_script() { return kShellScript; }

Result<std::string> cmd_update_script(std::string_view exe, std::string_view exe_new) {
    auto q_exe = cmd_quoted(exe);
    if (!q_exe) return make_error(q_exe.error());
    auto q_new = cmd_quoted(exe_new);
    if (!q_new) return make_error(q_new.error());
    std::string text;
    for (std::string_view line : kCmdScript) {
        text += fill(line, *q_exe, *q_new);
        text += '\n';
    }
    return text;
}

std::string_view update_script_suffix() {
    return platform::script_shell() == platform::ScriptShell::windows_cmd ? "update.cmd" : "update.sh";
}

Result<UpdateScript> update_script_for(const fs::path& exe, const fs::path& exe_new) {
    if (platform::script_shell() == platform::ScriptShell::posix_sh)
        return UpdateScript{"update.sh", std::string(kShellScript), {platform::current_process_id(), utf8_of_path(exe), utf8_of_path(exe_new)}};
    // A batch file is read in the console's code page: a name outside
    // ASCII goes in by its short form, where the volume keeps one.
    auto text = cmd_update_script(platform::script_path_text(exe), platform::script_path_text(exe_new));
    if (!text) return make_error(text.error());
    return UpdateScript{"update.cmd", std::move(*text), {}};
}

}  // namespace tovik::update
