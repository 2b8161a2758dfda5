// The command lines that open the terminal client's window on Windows: what
// wt and cmd are given, checked against their parsers' rules (CommandLine-
// ToArgvW for both, wt's ';' separator, cmd's quotes, operators and '%'),
// and one real start through cmd's start.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/scoped_temp_dir.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/terminal_window.h"
#include "platform/win32_text.h"

namespace tovik::platform {
namespace {

// The blank in the folder makes the quotes around the program path matter. It is used as text
// only: no test starts it.
const std::string kExe = "C:\\Program Files\\Tovik\\mcp-ai-tovik.exe";

// A name already joined to its option, such as "--project-name=-rf", stays one argument; "demo"
// follows the option as an argument of its own.
std::vector<std::string> client(const std::string& exe, const std::string& name_arg) {
    if (name_arg.rfind("--project-name=", 0) == 0) return {exe, "cli-feedback", "--session-id", "42", name_arg};
    return {exe, "cli-feedback", "--session-id", "42", "--project-name", name_arg};
}

// The search goes on behind the inserted text. With ";" to "\;" the new text holds the old, and
// searching from the same place would never end: in "a;b" the match is at 1 and the next search
// starts at 3.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// What cmd does with a line, as far as safety goes: the characters that
// are syntax outside double quotes, and whether '%' occurs at all.
void expect_cmd_plain(const std::string& line, const std::string& what) {
    // cmd gives a backslash before a quote no meaning, so each '"' simply switches between quoted
    // and not.
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        else if (!quoted) EXPECT_EQ(std::string("&|<>^()").find(c), std::string::npos) << what << ": " << line;
        EXPECT_NE(c, '%') << what << ": " << line;
    }
    EXPECT_FALSE(quoted) << what << ": unbalanced quotes in " << line;
}

TEST(WindowsTerminalStart, CommandLinesByCase) {
    struct Case {
        const char* what;
        std::string title;
        std::vector<std::string> command;
        // Written out by hand in each case, so the quoting code is not checked against itself.
        std::string client_line;  // the client's command line as cmd gets it
    };
    const Case cases[] = {
        {"plain", "🐭 Tovik - demo", client(kExe, "demo"),
         "\"" + kExe + "\" cli-feedback --session-id \"42\" --project-name \"demo\""},
        {"cmd operators stay inside quotes", "🐭 Tovik - R&D ^|<>()!", client(kExe, "R&D ^|<>()!"),
         "\"" + kExe + "\" cli-feedback --session-id \"42\" --project-name \"R&D ^|<>()!\""},
        {"wt's separator", "🐭 Tovik - a;b", client(kExe, "a;b"),
         "\"" + kExe + "\" cli-feedback --session-id \"42\" --project-name \"a;b\""},
        {"a drive root keeps its backslash", "🐭 Tovik - C:\\", client(kExe, "C:\\"),
         "\"" + kExe + "\" cli-feedback --session-id \"42\" --project-name \"C:\\\\\""},
        {"a name like an option", "🐭 Tovik - -rf", client(kExe, "--project-name=-rf"),
         "\"" + kExe + "\" cli-feedback --session-id \"42\" \"--project-name=-rf\""},
        {"no blanks anywhere", "T", client("C:\\t\\x.exe", "名前"),
         "\"C:\\t\\x.exe\" cli-feedback --session-id \"42\" --project-name \"名前\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The empty TerminalEnv has no search path, so wt keeps its bare name even on a machine
        // that has Windows Terminal.
        auto starts = terminal_starts(TerminalEnv{}, c.title, c.command);
        ASSERT_EQ(starts.size(), 2u);
        const TerminalStart& wt = starts[0];
        const TerminalStart& cmd = starts[1];
        EXPECT_TRUE(wt.refused.empty());
        EXPECT_TRUE(cmd.refused.empty());
        EXPECT_EQ(wt.program, "wt") << "not on an empty search path";
        // cmd comes from the system folder and not from the search path, so it is absolute here
        // too.
        ASSERT_TRUE(std::filesystem::path(win32::widen(cmd.program)).is_absolute()) << cmd.program;
        EXPECT_EQ(std::filesystem::path(win32::widen(cmd.program)).filename(), "cmd.exe");

        // cmd /c start TITLE CLIENT: all that cmd could read as syntax is
        // inside quotes.
        EXPECT_EQ(cmd.command_line, "cmd /c start \"" + c.title + "\" " + c.client_line);
        expect_cmd_plain(cmd.command_line, c.what);
        // start reads the quoted title as it stands; the client's line
        // splits back as given.
        EXPECT_EQ(split_windows_command_line(c.client_line), c.command);

        // wt new-tab --title TITLE CMD /c CLIENT, each ';' escaped for wt.
        const std::string esc_title = replace_all(c.title, ";", "\\;");
        const std::string esc_client = replace_all(c.client_line, ";", "\\;");
        // The path of cmd is taken from the other start, as the system folder can differ between
        // machines.
        EXPECT_EQ(wt.command_line,
                  windows_command_line("wt", {"new-tab", "--title", esc_title, cmd.program, "/c", esc_client}));
        // Splitting by the C runtime's rules leaves the escapes in: "a\;b" is still "a\;b" here,
        // for wt's own pass over ';' to resolve.
        auto argv = split_windows_command_line(wt.command_line);
        EXPECT_EQ(argv, (std::vector<std::string>{"wt", "new-tab", "--title", esc_title, cmd.program, "/c", esc_client}));
        for (std::size_t i = 1; i < argv.size(); ++i) {
            for (std::size_t at = argv[i].find(';'); at != std::string::npos; at = argv[i].find(';', at + 1))
                EXPECT_TRUE(at > 0 && argv[i][at - 1] == '\\') << argv[i];
        }
        // What cmd then runs inside the tab.
        expect_cmd_plain(c.client_line, c.what);
    }
}

TEST(WindowsTerminalStart, RefusesWhatCmdCannotQuote) {
    // One case for each place a refused character can come from: the program path, a quote in the
    // name, a percent sign in the name, and the title.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"T", client("C:\\100%\\x.exe", "demo")},
        {"T", client(kExe, "a\"b")},
        {"T", client(kExe, "%PATH%")},
        {"T %USERNAME%", client(kExe, "demo")},
    };
    for (const auto& [title, command] : cases) {
        auto starts = terminal_starts(TerminalEnv{}, title, command);
        // Refused starts stay in the list, so that opening them can report the reason.
        ASSERT_EQ(starts.size(), 2u);
        for (const auto& s : starts) EXPECT_FALSE(s.refused.empty()) << title << " " << command[0] << " " << command.back();
        // Both starts are passed over before a process is created, and the cause left is that of
        // the last one.
        auto r = open_terminal_window(starts);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), starts.back().refused);
    }
}

TEST(WindowsTerminalStart, PlainTextDropsWhatCmdCannotCarry) {
    // The quote and both percent signs go; '&', ';' and '^' stay, being plain text inside cmd's
    // quotes.
    EXPECT_EQ(terminal_plain_text("a\"b%c%&;^d"), "abc&;^d");
    // Dropping single bytes can't cut a character in two: in UTF-8 the bytes of these characters
    // are all above the ASCII range.
    EXPECT_EQ(terminal_plain_text("名前"), "名前");
}

TEST(WindowsTerminalStart, WtIsTakenOnlyAsAnExeFromAnAbsoluteFolder) {
    ScopedTempDir temp("wt");
    const auto& dir = temp.path();
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    // Folder a comes before b on the path, so a lookup that accepted other extensions for wt would
    // stop at this script.
    std::ofstream(dir / "a" / "wt.cmd") << "@echo off\n";
    // Enough to be found by name; this test never starts it.
    std::ofstream(dir / "b" / "wt.exe") << "MZ";
    TerminalEnv env;
    env.path = "relative;" + win32::narrow((dir / "a").wstring()) + ";" + win32::narrow((dir / "b").wstring());
    auto starts = terminal_starts(env, "T", client(kExe, "demo"));
    EXPECT_EQ(std::filesystem::path(win32::widen(starts[0].program)), dir / "b" / "wt.exe");
}

// A real start without wt: cmd's start runs exactly the one program, with
// the arguments as given, whatever cmd syntax they hold.
TEST(WindowsTerminalStart, CmdStartRunsExactlyTheClient) {
    const auto helper = executable_path()->parent_path() / TOVIK_PRINT_COMMAND_LINE_EXE;
    ScopedTempDir temp("start");
    const auto record = temp / "command-line.txt";
    // The helper learns from this variable where to write. It gets there by inheritance, since
    // CreateProcessW is given no environment block of its own.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TOVIK_RECORD_COMMAND_LINE", record.c_str()));
    // Outside quotes the '|', '<', '>' and '&' here would make cmd start pipes, redirections or
    // further commands.
    const std::vector<std::string> command{win32::narrow(helper.wstring()), "cli-feedback", "--project-name",
                                           "R&D (x) ^y | z < w > v;!"};
    auto starts = terminal_starts(TerminalEnv{}, "🐭 Tovik - R&D", command);
    // The wt start is passed over because a bare "wt" is not an absolute path, so cmd's start is
    // the one that runs. The variable can be cleared right afterwards: the new process got its
    // copy of the environment when it was created.
    auto r = open_terminal_window(starts);
    ::SetEnvironmentVariableW(L"TOVIK_RECORD_COMMAND_LINE", nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    std::string text;
    // Opening returns once cmd is created, not when the client has run, so the record is polled
    // for up to a minute.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;) {
        std::ifstream in(record, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
        // The final newline marks a complete record; without it the file may have been read half
        // written.
        if (!text.empty() && text.back() == '\n') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(text.empty()) << "the client was not started";
    text.pop_back();
    // With the last newline removed, another one inside the text would mean a second line was
    // recorded.
    EXPECT_EQ(text.find('\n'), std::string::npos) << "started more than once: " << text;
    auto argv = split_windows_command_line(text);
    ASSERT_EQ(argv.size(), command.size()) << text;
    // The program name at index 0 is not compared; that there is a record shows the helper ran.
    for (std::size_t i = 1; i < argv.size(); ++i) EXPECT_EQ(argv[i], command[i]) << text;
}

}  // namespace
}  // namespace tovik::platform
