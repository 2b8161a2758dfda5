// The clipboard through PowerShell, with stand-ins for powershell.exe: the
// command line it is given (the fixed script, nothing else), a missing
// program, a failure, and output that is no Base64.
#include "platform/clipboard.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/scoped_temp_dir.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/win32_text.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

const char* kScript =
    "\nAdd-Type -AssemblyName System.Windows.Forms\n$img = [System.Windows.Forms.Clipboard]::GetImage()\n"
    "if ($img -eq $null) { exit 1 }\n$ms = New-Object System.IO.MemoryStream\n"
    "$img.Save($ms, [System.Drawing.Imaging.ImageFormat]::Png)\n$bytes = $ms.ToArray()\n"
    "[Convert]::ToBase64String($bytes)\n";

// PATH set to one folder for the duration of a test.
class WindowsClipboard : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t old[32768];
        const DWORD n = ::GetEnvironmentVariableW(L"PATH", old, 32768);
        old_path_ = std::wstring(old, n < 32768 ? n : 0);
        ::SetEnvironmentVariableW(L"PATH", dir_.c_str());
    }
    void TearDown() override {
        ::SetEnvironmentVariableW(L"PATH", old_path_.c_str());
    }
    ScopedTempDir temp_{"clip"};
    const fs::path dir_ = temp_.path();
    std::wstring old_path_;
};

TEST_F(WindowsClipboard, WithoutPowerShell) {
    auto r = read_clipboard_png();
    EXPECT_EQ(r.status, ClipboardImage::Status::StartFailed);
    EXPECT_EQ(r.tool, "PowerShell");
    EXPECT_FALSE(r.error.empty());
}

TEST_F(WindowsClipboard, GetsTheFixedScriptAndDecodesWhatItPrints) {
    // The stand-in prints its own command line: not Base64.
    const auto helper = executable_path()->parent_path() / TOVIK_PRINT_COMMAND_LINE_EXE;
    fs::copy_file(helper, dir_ / "powershell.exe");
    auto r = read_clipboard_png();
    ASSERT_EQ(r.status, ClipboardImage::Status::BadOutput) << r.error;
    EXPECT_FALSE(r.error.empty());
    // What it was started with, as the helper prints it when asked to
    // record: the program and the three arguments.
    const auto record = dir_ / "line.txt";
    ::SetEnvironmentVariableW(L"TOVIK_RECORD_COMMAND_LINE", record.c_str());
    auto again = read_clipboard_png();
    ::SetEnvironmentVariableW(L"TOVIK_RECORD_COMMAND_LINE", nullptr);
    // Nothing printed: no bytes, which the client reports as empty data.
    EXPECT_EQ(again.status, ClipboardImage::Status::Done);
    EXPECT_TRUE(again.bytes.empty());
    FILE* f = _wfopen(record.c_str(), L"rb");
    ASSERT_NE(f, nullptr);
    std::string line;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) line.append(buf, n);
    fclose(f);
    ASSERT_FALSE(line.empty());
    line.pop_back();
    EXPECT_EQ(split_windows_command_line(line),
              (std::vector<std::string>{"powershell", "-NoProfile", "-Command", kScript}));
    EXPECT_EQ(std::string(kScript).size(), 283u);
}

}  // namespace
}  // namespace tovik::platform
