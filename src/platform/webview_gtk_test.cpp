/*
 * Checks how unique_download_path cleans suggested names and numbers taken ones, against real
 * files in a temporary folder; no window or display is needed.
 */
#include "platform/webview.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/scoped_temp_dir.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

class DownloadPath : public ::testing::Test {
protected:
    ScopedTempDir temp_{"dl"};
    // Declared after temp_ because members are initialised in order and this one reads it.
    const fs::path dir = temp_.path();
    void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
};

// The folder stays empty here, so no result gets a number.
TEST_F(DownloadPath, KeepsOnlyASafeLastPart) {
    const std::pair<const char*, const char*> cases[] = {
        {"session-history-2024-05-01.json", "session-history-2024-05-01.json"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"a\\b\\c.txt", "c.txt"},
        {"bad\nname\x01.txt", "badname.txt"},
        {"..", "download"},
        {"", "download"},
        {"  . ", "download"},
        {"report.json. ", "report.json"},
    };
    for (auto [suggested, expected] : cases) EXPECT_EQ(unique_download_path(dir, suggested), dir / expected) << suggested;
}

// With "a.json" and "a (1).json" taken, the search stops at 2.
TEST_F(DownloadPath, NumbersTakenNames) {
    touch("a.json");
    touch("a (1).json");
    EXPECT_EQ(unique_download_path(dir, "a.json"), dir / "a (2).json");
    touch("noext");
    EXPECT_EQ(unique_download_path(dir, "noext"), dir / "noext (1)");
}

}  // namespace
}  // namespace tovik::platform
