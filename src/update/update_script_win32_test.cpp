// The update script as Windows runs it: written beside a stand-in
// executable in folders whose names cmd would misread if they were not
// quoted, started through cmd, and left to replace the file.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/scoped_temp_dir.h"
#include "platform/install_files.h"
#include "platform/paths.h"
#include "update/install.h"
#include "update/update_script.h"
#include "update/updater.h"

namespace tovik::update {
namespace {

namespace fs = std::filesystem;

std::string utf8(const std::wstring& w) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& s) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Waits for `done` (a file appearing or going), at most a minute.
template <class F>
bool wait_for(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class UpdateScriptRun : public ::testing::Test {
protected:
    void TearDown() override {
        // The program the script started may still hold its file open for
        // a moment after the script has gone.
        EXPECT_TRUE(wait_for([&] {
            std::error_code ec;
            fs::remove_all(root_, ec);
            return !ec;
        })) << "the test folder stays in use";
    }
    ScopedTempDir temp_{"update-script"};
    const fs::path root_ = temp_.path();
};

TEST_F(UpdateScriptRun, ScriptPathTextOfAFolderOutsideAsciiIsItsShortForm) {
    const fs::path folder = root_ / fs::path(L"\u66f4\u65b0 \u6d4b\u8bd5");
    fs::create_directories(folder);
    const fs::path exe = folder / "app.exe";
    write_file(exe, "x");
    const std::string text = platform::script_path_text(exe);
    for (const char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << text;
    EXPECT_TRUE(text.ends_with("\\app.exe")) << text;
    EXPECT_TRUE(fs::equivalent(fs::path(wide(text)), exe)) << text;
    // A plain ASCII path stays as it is.
    EXPECT_EQ(platform::script_path_text(root_ / "app.exe"), utf8((root_ / "app.exe").wstring()));
}

TEST_F(UpdateScriptRun, ReplacesTheExecutableAndRemovesItself) {
    // The new executable is a real program, which the script starts once
    // it is in place; the old one is any file.
    const fs::path program = platform::executable_path()->parent_path() / TOVIK_PRINT_COMMAND_LINE_EXE;
    const std::string new_bytes = read_file(program);
    ASSERT_FALSE(new_bytes.empty());
    const std::wstring folders[] = {
        L"plain",
        L"with space & (brackets) ^caret ;=,",
        L"\u7528\u6237 \u66f4\u65b0",  // outside ASCII: written by its short form
    };
    for (const auto& name : folders) {
        SCOPED_TRACE(utf8(name));
        const fs::path folder = root_ / fs::path(name);
        fs::create_directories(folder);
        const fs::path exe = folder / "mcp-ai-tovik.exe";
        const fs::path exe_new = path_with_suffix(exe, "new");
        const fs::path script = path_with_suffix(exe, "update.cmd");
        write_file(exe, "the old executable");
        write_file(exe_new, new_bytes);
        ASSERT_EQ(update_script_suffix(), "update.cmd");

        auto launched = launch_update_script(exe, exe_new);
        ASSERT_TRUE(launched) << launched.error();
        // The script deletes itself last.
        ASSERT_TRUE(wait_for([&] { return !fs::exists(script); })) << "the script is still there";
        EXPECT_EQ(read_file(exe), new_bytes);
        EXPECT_FALSE(fs::exists(exe_new));
    }
}

TEST_F(UpdateScriptRun, RefusesAFolderWithAPercentSign) {
    // The batch file's own path goes through cmd's expansion when it is
    // started: nothing is written or started.
    const fs::path folder = root_ / "100%PATH%";
    fs::create_directories(folder);
    const fs::path exe = folder / "app.exe";
    write_file(exe, "old");
    write_file(path_with_suffix(exe, "new"), "new");
    auto launched = launch_update_script(exe, path_with_suffix(exe, "new"));
    ASSERT_FALSE(launched);
    EXPECT_TRUE(launched.error().starts_with("启动更新脚本失败: ")) << launched.error();
    EXPECT_FALSE(fs::exists(path_with_suffix(exe, "update.cmd")));
    EXPECT_EQ(read_file(exe), "old");
}

TEST_F(UpdateScriptRun, CleanupRemovesTheScriptLeftover) {
    // The running test program stands for the executable: its leftovers
    // are put beside it and removed again.
    const fs::path exe = *platform::executable_path();
    const fs::path leftovers[] = {path_with_suffix(exe, "old"), path_with_suffix(exe, "new"),
                                  path_with_suffix(exe, "tmp"), path_with_suffix(exe, "update.cmd")};
    for (const auto& p : leftovers) write_file(p, "left over");
    cleanup_update_leftovers();
    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p.string();
    EXPECT_TRUE(fs::exists(exe));
}

}  // namespace
}  // namespace tovik::update
