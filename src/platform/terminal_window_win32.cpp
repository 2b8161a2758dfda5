#include "platform/terminal_window.h"

#include <windows.h>

#include <cstdlib>

#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/program.h"
#include "platform/win32_text.h"

namespace tovik::platform {
namespace {

// cmd reads '%' as the start of a variable even inside quotes, and a '"'
// ends the quoted part: neither can be carried as plain text. Every other
// character of its syntax (& | < > ^ ( ) and blanks) is plain inside quotes.
bool cmd_can_quote(std::string_view text) { return text.find_first_of("\"%") == std::string_view::npos; }

// An argument in double quotes, always, by the C runtime's rules: with
// no '"' inside, only the backslashes before the closing quote are doubled.
// cmd sees all of it inside one quoted part.
std::string always_quoted(std::string_view arg) {
    std::string out = "\"";
    out += arg;
    std::size_t trailing = 0;
    while (trailing < arg.size() && arg[arg.size() - 1 - trailing] == '\\') ++trailing;
    out.append(trailing, '\\');
    out += '"';
    return out;
}

// Option names stay bare, as a person would type them; every other
// argument (the program path, values) is quoted.
bool is_option_name(std::string_view arg) {
    if (arg.size() < 3 || arg.substr(0, 2) != "--") return false;
    for (char c : arg) {
        if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
    }
    return true;
}

// The client's command line as cmd receives it.
std::string cmd_command_text(const std::vector<std::string>& command) {
    std::string line;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (i > 0) line += ' ';
        // The subcommand and the option names stay bare.
        const bool bare = (i == 1 && command.size() > 1) || (i > 1 && is_option_name(command[i]));
        line += bare ? command[i] : always_quoted(command[i]);
    }
    return line;
}

// Windows Terminal splits its arguments into commands at every ';' that is
// not escaped as "\;".
std::string wt_escaped(std::string_view arg) {
    std::string out;
    out.reserve(arg.size());
    for (char c : arg) {
        if (c == ';') out += '\\';
        out += c;
    }
    return out;
}

std::string system_cmd() {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "cmd";
    return win32::narrow(std::wstring(dir, n) + L"\\cmd.exe");
}

}  // namespace

TerminalEnv terminal_env() {
    TerminalEnv e;
    if (std::string path = search_path_value(); !path.empty()) e.path = std::move(path);
    e.temp_dir = temp_dir().string();
    return e;
}

std::string terminal_plain_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '"' && c != '%') out += c;
    }
    return out;
}

std::string tmux_window_name(std::string_view title) { return std::string(title); }

std::optional<std::string> find_program(std::string_view name, const std::optional<std::string>& path) {
    if (name.empty() || !path) return std::nullopt;
    auto found = find_on_search_path(name, *path);
    if (!found) return std::nullopt;
    return win32::narrow(found->wstring());
}

std::vector<TerminalStart> terminal_starts(const TerminalEnv& env, const std::string& title,
                                           const std::vector<std::string>& command) {
    std::vector<TerminalStart> out;
    if (command.empty()) return out;
    std::string refused;
    if (!cmd_can_quote(title)) refused = "窗口标题含有 cmd 无法安全传递的字符";
    for (const auto& a : command) {
        if (!cmd_can_quote(a)) refused = "命令行含有 cmd 无法安全传递的字符: " + a;
    }
    const std::string cmd = system_cmd();
    const std::string client = cmd_command_text(command);

    // A new tab of Windows Terminal that runs the client through cmd. Only
    // wt.exe itself: a wt.cmd or wt.bat on the path would be run by cmd,
    // which would parse the arguments once more.
    {
        TerminalStart s;
        s.program = find_program("wt.exe", env.path).value_or("wt");
        s.args = {"new-tab", "--title", wt_escaped(title), cmd, "/c", wt_escaped(client)};
        s.command_line = windows_command_line("wt", s.args);
        s.refused = refused;
        out.push_back(std::move(s));
    }
    // A new console window of that title, opened by cmd's start.
    {
        TerminalStart s;
        s.program = cmd;
        s.args = {"/c", "start", title};
        s.args.insert(s.args.end(), command.begin(), command.end());
        // start takes the quoted title as it stands: no backslash rules.
        s.command_line = "cmd /c start \"" + title + "\" " + client;
        s.refused = refused;
        out.push_back(std::move(s));
    }
    return out;
}

Result<LaunchedWindow> open_terminal_window(const std::vector<TerminalStart>& starts) {
    std::string cause = "没有可用的终端";
    for (const auto& s : starts) {
        if (!s.refused.empty()) {
            cause = s.refused;
            continue;
        }
        const std::wstring program = win32::widen(s.program);
        if (!std::filesystem::path(program).is_absolute()) {
            cause = s.program + ": " + win32::error_text(ERROR_FILE_NOT_FOUND);
            continue;
        }
        // The server's environment, folder and console; none of its handles
        // (its standard output carries the protocol).
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        std::wstring line = win32::widen(s.command_line);
        if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            cause = win32::last_error_text();
            continue;
        }
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        return LaunchedWindow{};
    }
    return make_error(cause);
}

}  // namespace tovik::platform
