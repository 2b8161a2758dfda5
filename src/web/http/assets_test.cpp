/*
 * Tests the asset lookup and content types on small inputs, then checks the generated tables
 * against their own digests and the files in the source tree. The last test needs Linux's /proc
 * and the source folders the tests were built from.
 */
#include "web/http/assets.h"

#include "platform/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tovik::web {
namespace {

TEST(Assets, LookupIsExactAfterBackslashes) {
    // Has to be in byte order, as find() searches by halves: '-' sorts before '.', so icon-192.png
    // comes before icon.svg.
    const AssetRecord files[] = {
        {"css/styles.css", {}, {}, {}, "css"},
        {"icon-192.png", {}, {}, {}, "png"},
        {"icon.svg", {}, {}, {}, "svg"},
        {"js/app.js", {}, {}, {}, "app"},
        {"js/app.js.map", {}, {}, {}, "map"},
    };
    const AssetTable t(files, std::size(files));
    ASSERT_NE(t.find("css/styles.css"), nullptr);
    EXPECT_EQ(t.find("css\\styles.css")->content, "css");
    EXPECT_EQ(t.find("js/app.js")->content, "app");
    EXPECT_EQ(t.find("js/app.js.map")->content, "map");
    EXPECT_EQ(t.find("icon-192.png")->content, "png");
    // "js/app" lands on js/app.js in the search and is refused by the equality test; "zzz" sorts
    // after the last record and gives end().
    for (const char* miss : {"CSS/styles.css", "/css/styles.css", "css/styles.css/", "./css/styles.css",
                             "css//styles.css", "js/app", "", "zzz"})
        EXPECT_EQ(t.find(miss), nullptr) << miss;
    // A default table has a null pointer and size 0, so begin() equals end() and nothing is read.
    EXPECT_EQ(AssetTable().find("x"), nullptr);
}

TEST(Assets, ContentTypes) {
    // Only the last dot of the last component counts: "a.tar.svg" is an svg, while ".htaccess" has
    // no extension.
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"css/styles.css", "text/css"},       {"js/app.js", "text/javascript"},
        {"index.html", "text/html"},          {"favicon.ico", "image/x-icon"},
        {"icon-192.png", "image/png"},        {"icon.svg", "image/svg+xml"},
        {"A/B.CSS", "text/css"},              {"x.Js", "text/javascript"},
        {"translation.json", "application/octet-stream"},
        {"noext", "application/octet-stream"}, {".htaccess", "application/octet-stream"},
        {"dir.js/file", "application/octet-stream"}, {"a.tar.svg", "image/svg+xml"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// The generated tables: sorted, digests right, and byte-equal to the
// source files (or the build's generated copies).
TEST(Assets, GeneratedTablesMatchTheirFolders) {
    // This file is src/web/http/assets_test.cpp; the test binary sits in the build folder.
    const auto src = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    const auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    struct Table {
        const AssetTable* t;
        const char* folder;
    } tables[] = {{&StaticAssets, "static"}, {&TemplateAssets, "templates"}, {&LocaleAssets, "locales"}};
    for (const auto& tb : tables) {
        const AssetRecord* prev = nullptr;
        for (const auto& rec : *tb.t) {
            // Strictly less, so duplicate paths fail as well as wrong order.
            if (prev) EXPECT_LT(prev->path, rec.path);
            prev = &rec;
            const auto digest = platform::sha256(rec.content);
            EXPECT_EQ(0, std::memcmp(digest.data(), rec.sha256.data(), 32)) << rec.path;
            EXPECT_TRUE(rec.last_modified.has_value());
            // Reads one byte past the view, which is valid only because the generated data ends
            // each file with a zero byte.
            EXPECT_EQ(rec.content.data()[rec.content.size()], '\0');  // a terminator follows every file
            // Compares addresses: the lookup has to return this very record.
            EXPECT_EQ(tb.t->find(rec.path), &rec);
            auto on_disk = src / tb.folder / std::string(rec.path);
            // A file with a copy in the build's frontend folder is skipped, since that copy takes
            // precedence over the source file.
            if (std::filesystem::exists(on_disk) &&
                !std::filesystem::exists(build / "frontend" / tb.folder /
                                         std::string(rec.path))) {
                std::ifstream in(on_disk, std::ios::binary);
                std::stringstream ss;
                ss << in.rdbuf();
                EXPECT_TRUE(ss.str() == rec.content) << rec.path << " differs from " << on_disk;
            }
        }
    }
}

}  // namespace
}  // namespace tovik::web
