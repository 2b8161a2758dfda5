// Arguments quoted by the Windows rules survive a real child's start: each
// one goes through CreateProcessW to a child that prints the command line
// it got (GetCommandLineW), which CommandLineToArgvW splits back.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/command_line.h"
#include "platform/install_files.h"
#include "platform/paths.h"
#include "platform/program.h"
#include "platform/win32_text.h"

namespace tovik::platform {
namespace {

std::filesystem::path helper() { return executable_path()->parent_path() / TOVIK_PRINT_COMMAND_LINE_EXE; }

std::vector<std::string> runtime_split(const std::string& line) {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(win32::widen(line).c_str(), &argc);
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.push_back(win32::narrow(argv[i]));
    ::LocalFree(argv);
    return out;
}

const std::vector<std::string> kTricky = {
    "plain",
    "",
    "two words",
    "tab\there",
    "say \"hi\"",
    "\"",
    "\\\"",
    "C:\\Program Files\\",
    "trail\\\\",
    "a b\\\\",
    "back\\\\\"quote",
    "%PATH%",
    "a&b|c<d>e^f",
    "中文 参数",
    "emoji 😀",
};

TEST(WindowsArguments, RoundTripThroughAChild) {
    ProgramOptions options;
    options.cwd = std::filesystem::temp_directory_path();
    options.capture_stdout = true;
    auto r = run_program(helper(), kTricky, options);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, windows_command_line(helper().string(), kTricky));
    auto back = runtime_split(r->out);
    ASSERT_EQ(back.size(), kTricky.size() + 1) << r->out;
    for (std::size_t i = 0; i < kTricky.size(); ++i) EXPECT_EQ(back[i + 1], kTricky[i]) << i;
}

TEST(WindowsArguments, OurSplitMatchesTheSystemOne) {
    const std::string line = windows_command_line("C:\\prog.exe", kTricky);
    EXPECT_EQ(split_windows_command_line(line), runtime_split(line));
    // Lines no quoter of ours wrote: the program name's own rule, runs of
    // backslashes before and away from quotes, a quote left open. (Text
    // right after the program name's closing quote is not among them: the
    // C runtime keeps it in the name, CommandLineToArgvW starts a new
    // argument with it; we split as the runtime does.)
    const char* const by_hand[] = {
        "prog a  b\tc",
        "\"C:\\a b\\prog.exe\" x",
        "C:\\dir\\prog.exe a\\b\\\\c",
        "prog a\\\\\\\"b",
        "prog a\\\\\"b c\" d",
        "prog \"\" x \"\"",
        "prog ab\"c d\"e",
        "prog \"a b",
        "prog x\\ y\\\\",
        "prog 中文 \"参 数\" 😀",
    };
    for (const char* l : by_hand) EXPECT_EQ(split_windows_command_line(l), runtime_split(l)) << l;
}

TEST(WindowsArguments, ProcessArgumentsAreThoseOfTheCommandLine) {
    EXPECT_EQ(process_arguments(), runtime_split(win32::narrow(::GetCommandLineW())));
}

}  // namespace
}  // namespace tovik::platform
