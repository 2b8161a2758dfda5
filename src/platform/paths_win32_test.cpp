// The known folders as Windows reports them, compared with what the
// profile's environment variables say (Wine and Windows set both).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwctype>
#include <string>
#include <filesystem>
#include <optional>

#include "platform/paths.h"
#include "platform/win32_text.h"

namespace tovik::platform {
namespace {

// An unset variable becomes an empty path, which same_folder never accepts, so a missing variable
// fails its case instead of passing unnoticed.
std::filesystem::path env_path(const wchar_t* name) {
    const wchar_t* v = _wgetenv(name);
    return v == nullptr ? std::filesystem::path() : std::filesystem::path(v);
}

// Folder names compared as Windows does: case-blind, a trailing
// separator ("C:\\Temp\\", as GetTempPath gives it) not counting.
std::wstring folder_key(const std::filesystem::path& p) {
    // Normalising works on the text alone and turns forward slashes into backslashes. The length
    // limit below keeps the separator of a drive root: "C:\" has three characters and stays whole,
    // while "C:\Temp\" ends as "c:\temp".
    std::wstring s = p.lexically_normal().wstring();
    while (s.size() > 3 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

bool same_folder(const std::optional<std::filesystem::path>& a, const std::filesystem::path& b) {
    if (!a || b.empty()) return false;
    return folder_key(*a) == folder_key(b);
}

TEST(WindowsKnownFolders, MatchTheProfileVariables) {
    struct Case {
        const char* what;
        std::optional<std::filesystem::path> got;
        std::filesystem::path want;
    };
    // The local and cache rows expect the same variable because local_data_dir and local_cache_dir
    // ask for the same known folder.
    const Case cases[] = {
        {"home", home_dir(), env_path(L"USERPROFILE")},
        {"roaming", roaming_data_dir(), env_path(L"APPDATA")},
        {"local", local_data_dir(), env_path(L"LOCALAPPDATA")},
        {"cache", local_cache_dir(), env_path(L"LOCALAPPDATA")},
        {"temp", temp_dir(), env_path(L"TEMP")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same_folder(c.got, c.want))
            << c.what << ": " << (c.got ? c.got->string() : std::string("none")) << " vs " << c.want.string();
        if (c.got) {
            EXPECT_TRUE(c.got->is_absolute()) << c.what;
        }
    }
    // The table has no variable for downloads, so only the last name of the parent folder is
    // compared with the profile folder's: C:\Users\me\Downloads gives "me". Unlike same_folder,
    // this comparison is case-sensitive.
    auto downloads = downloads_dir();
    ASSERT_TRUE(downloads.has_value());
    EXPECT_EQ(downloads->parent_path().filename(), home_dir()->filename()) << downloads->string();
}

TEST(WindowsKnownFolders, ExecutableIsThisTestProgram) {
    auto exe = executable_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_EQ(exe->extension(), ".exe");
    EXPECT_TRUE(std::filesystem::exists(*exe));
}

}  // namespace
}  // namespace tovik::platform
