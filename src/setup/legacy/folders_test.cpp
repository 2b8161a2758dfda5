/*
 * Exercises folder removal and the uv and pipx clean-ups on real files below the fixture's
 * folders, with fake tools answering in place of the real ones. A typical test lays out a tree,
 * runs a clean-up and checks both what went and what had to stay. Links lead to files outside the
 * removed trees, whose unchanged content shows that no link was followed. Linux inode flags serve
 * to make a file undeletable even for the administrator.
 */
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "setup/legacy/context.h"
#include "setup/legacy/test_support.h"

namespace tovik::setup::legacy {
namespace {

using testing::LegacyFixture;
using testing::ok;
using testing::put;
using testing::read;
using testing::there;
namespace fs = std::filesystem;

// Remembers what it has made undeletable, so that a test can provoke a failed removal and still
// leave a tree that can be deleted.
class LegacyFolders : public LegacyFixture {
protected:
    void TearDown() override {
        // The pins are undone before the base class's tear-down, since an immutable file or a
        // read-only folder would resist deletion.
        for (const auto& p : immutable_) set_immutable(p, false);
        for (const auto& p : read_only_) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
        LegacyFixture::TearDown();
    }
    // Reads the inode flags, changes only the immutable bit and writes them back, so other flags
    // survive. Gives false when the file cannot be opened, the file system has no such flags or
    // the process may not set them.
    static bool set_immutable(const fs::path& p, bool on) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }
    // Makes `file` impossible to delete: immutable for the administrator,
    // in a folder without write permission for anyone else.
    bool pin(const fs::path& file) {
        // Permission bits do not hold back the administrator, so the file itself has to be made
        // immutable.
        if (::geteuid() == 0) {
            if (!set_immutable(file, true)) return false;
            immutable_.push_back(file);
        } else {
            // Deleting a name needs write permission on its folder, not on the file, so the folder
            // loses it.
            fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
            read_only_.push_back(file.parent_path());
        }
        // A real attempt at deletion proves the pin. If it succeeds, the file is gone and the
        // result is false, on which the caller skips its test.
        return ::unlink(file.c_str()) != 0;
    }
    // A folder outside every removed tree, which must keep its content.
    fs::path outside() {
        fs::path o = root_ / "outside";
        put(o / "keep.txt", "keep");
        return o;
    }
    std::vector<fs::path> immutable_, read_only_;
};

TEST_F(LegacyFolders, WholeTreeGoesAndLinksInsideItAreNotFollowed) {
    fs::path out = outside();
    fs::path dir = root_ / "tool";
    put(dir / "bin" / "tool", "x");
    put(dir / "lib" / "deep" / "a.py", "y");
    // One link leads to a folder and one to a file. Removal looks at the entry's own type, so both
    // are deleted as links and their targets are not entered.
    fs::create_directory_symlink(out, dir / "lib" / "linked");
    fs::create_symlink(out / "keep.txt", dir / "file-link");
    EXPECT_TRUE(remove_dir_robust(dir));
    EXPECT_FALSE(there(dir));
    EXPECT_EQ(read(out / "keep.txt"), "keep");

    // A link given as the folder loses only itself.
    fs::create_directory_symlink(out, root_ / "link");
    EXPECT_TRUE(remove_dir_robust(root_ / "link"));
    EXPECT_FALSE(there(root_ / "link"));
    EXPECT_EQ(read(out / "keep.txt"), "keep");

    // A file where a folder was expected stays.
    put(root_ / "file", "f");
    EXPECT_FALSE(remove_dir_robust(root_ / "file"));
    EXPECT_EQ(read(root_ / "file"), "f");
}

TEST_F(LegacyFolders, AfterAFailureEveryOtherEntryGoesAndTheFolderStays) {
    fs::path out = outside();
    fs::path dir = root_ / "venv";
    put(dir / "a.txt", "a");
    put(dir / "sub" / "b.txt", "b");
    put(dir / "stuck" / "in-use.dll", "c");
    fs::create_directory_symlink(out, dir / "linked");
    // Pinning comes after the whole tree is laid out, because a folder without write permission
    // would take no more entries.
    if (!pin(dir / "stuck" / "in-use.dll")) GTEST_SKIP() << "cannot make a file undeletable here";
    // "stuck" still holds the pinned file, so neither it nor the folder above can go, and the
    // result is false. The checks below show that the siblings were removed all the same.
    EXPECT_FALSE(remove_dir_robust(dir));
    EXPECT_TRUE(there(dir / "stuck" / "in-use.dll"));
    EXPECT_FALSE(there(dir / "a.txt"));
    EXPECT_FALSE(there(dir / "sub"));
    EXPECT_FALSE(there(dir / "linked"));
    EXPECT_EQ(read(out / "keep.txt"), "keep");
}

TEST(LegacyCacheNames, BucketsAndEntries) {
    for (const char* b : {"wheels-v5", "sdists-v9", "archive-v0", "built-wheels-v3", "wheels"})
        EXPECT_TRUE(is_cache_bucket(b)) << b;
    // The prefix is compared with case and only at the start, so "Wheels-v5" and "x-wheels" are no
    // buckets.
    for (const char* b : {"Wheels-v5", "simple-v15", "interpreter-v4", "x-wheels", ""})
        EXPECT_FALSE(is_cache_bucket(b)) << b;

    // The package name may stand anywhere in the entry's name and in any case. The Kelvin sign
    // lower-cases to a plain "k", so that entry matches too.
    for (const char* e : {"mcp_ai_tovik", "MCP-AI-TOVIK-2.0", "x-mcp-ai-tovik-y", "Mcp_Ai_Tovik-1.0-py3-none-any.whl",
                          "BRISEL-0.1.tar.gz", "mcp-ai-tovi\xE2\x84\xAA" /* KELVIN SIGN */, "0ab-brisel"})
        EXPECT_TRUE(is_package_cache_entry(e)) << e;
    for (const char* e : {"mcp-ai-tovi", "mcp.ai.tovik", "mcp_ai-tovik", "br\xC4\xB0sel" /* I WITH DOT ABOVE */,
                          "bri sel", ""})
        EXPECT_FALSE(is_package_cache_entry(e)) << e;
}

TEST_F(LegacyFolders, UvCacheRemovesEntriesInsideBucketsOnly) {
    const fs::path cache = home_ / ".cache" / "uv";
    const fs::path printed = root_ / "uv-cache";
    for (const fs::path& base : {cache, printed}) fs::create_directories(base);
    put(cache / "sdists-v9" / "mcp_ai_tovik" / "x", "1");
    put(cache / "sdists-v9" / "MCP-AI-TOVIK-2.0", "2");
    put(cache / "sdists-v9" / "x-mcp-ai-tovik-y" / "y", "3");
    put(cache / "sdists-v9" / "mcp-ai-tovi" / "z", "4");
    put(cache / "Wheels-v5" / "mcp_ai_tovik" / "w", "5");
    put(cache / "mcp_ai_tovik" / "top", "6");
    // The name passes the bucket test, but a file has no entries to list, so nothing comes of it.
    put(cache / "archive-v0", "a file, not a bucket");
    put(printed / "archive-v0" / "brisel-0.1", "7");
    put(root_ / "other-cache" / "wheels-v5" / "brisel", "8");
    tool_on_path("uv", [&](const std::vector<std::string>& a) { return ok(printed.string() + "\n"); });
    tool_at(home_ / ".local" / "bin" / "uv",
            [&](const std::vector<std::string>&) { return ok((root_ / "other-cache").string()); });

    // The folder printed by uv comes first, its line end trimmed, followed by the default one
    // under the cache home.
    EXPECT_EQ(uv_cache_dirs(ctx_), (std::vector<fs::path>{printed, cache}));
    EXPECT_TRUE(clean_uv_cache(ctx_));
    EXPECT_FALSE(there(cache / "sdists-v9" / "mcp_ai_tovik"));
    EXPECT_FALSE(there(cache / "sdists-v9" / "MCP-AI-TOVIK-2.0"));
    EXPECT_FALSE(there(cache / "sdists-v9" / "x-mcp-ai-tovik-y"));
    EXPECT_FALSE(there(printed / "archive-v0" / "brisel-0.1"));
    EXPECT_TRUE(there(cache / "sdists-v9" / "mcp-ai-tovi"));
    EXPECT_TRUE(there(cache / "Wheels-v5" / "mcp_ai_tovik"));
    EXPECT_TRUE(there(cache / "mcp_ai_tovik"));
    EXPECT_TRUE(there(root_ / "other-cache" / "wheels-v5" / "brisel"));  // only the first uv is asked
    EXPECT_FALSE(clean_uv_cache(ctx_));
}

// Canaries behind a link at each level the clean-up walks: the named
// folder itself, a folder inside it, and an entry that matches a package.
TEST_F(LegacyFolders, NothingIsDeletedThroughALink) {
    const fs::path canary = root_ / "canary";
    std::vector<fs::path> canaries;
    // Puts the files in a folder under the canary root named after the link's last part, then
    // places the link where the clean-up will look. Links with the same last part would share a
    // target, so each call here uses a different one.
    auto behind = [&](const fs::path& link, const std::vector<std::string>& files) {
        const fs::path target = canary / link.filename();
        for (const auto& f : files) {
            put(target / f, "canary");
            canaries.push_back(target / f);
        }
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(target, link);
    };
    const fs::path tools = home_ / ".local" / "share" / "uv" / "tools";
    behind(tools, {"mcp-ai-tovik/bin/python", "brisel/pyvenv.cfg"});
    const fs::path pipx = root_ / "pipx";
    ctx_.pipx_home = pipx.string();
    behind(home_ / ".local" / "pipx", {"venvs/mcp-ai-tovik/pyvenv.cfg"});
    behind(home_ / ".local" / "share" / "pipx" / "venvs", {"brisel/pyvenv.cfg"});
    behind(pipx / "venvs" / "mcp-ai-tovik", {"pyvenv.cfg"});
    const fs::path cache = home_ / ".cache" / "uv";
    behind(cache / "wheels-v1", {"brisel/f.py", "mcp_ai_tovik-1.0-py3-none-any.whl"});
    behind(cache / "sdists-v9" / "mcp_ai_tovik", {"x"});
    put(cache / "sdists-v9" / "brisel-0.1" / "y", "real");

    // The tools folder itself is a link, so it is skipped and nothing counts as removed.
    EXPECT_FALSE(clean_uv_tool_dirs(ctx_));
    // Of the three pipx homes, the first is a link and the second has a link for "venvs", so both
    // are skipped. Only the third is walked, and its matching entry is a link that goes by itself.
    EXPECT_TRUE(clean_pipx_venvs(ctx_));  // the link in venvs goes as a link
    EXPECT_FALSE(there(pipx / "venvs" / "mcp-ai-tovik"));
    // The real "sdists-v9" bucket is walked: its real folder goes with its content and its link
    // goes as a link. The linked "wheels-v1" bucket is left alone.
    EXPECT_TRUE(clean_uv_cache(ctx_));
    EXPECT_FALSE(there(cache / "sdists-v9" / "brisel-0.1"));
    EXPECT_FALSE(there(cache / "sdists-v9" / "mcp_ai_tovik"));
    for (const auto& c : canaries) EXPECT_EQ(read(c), "canary") << c;
    EXPECT_TRUE(fs::is_symlink(tools));
    EXPECT_TRUE(fs::is_symlink(cache / "wheels-v1"));

    // A cache folder that is itself a link is not walked either.
    fs::remove_all(cache);
    fs::create_directories(cache.parent_path());
    behind(cache, {"wheels-v5/brisel-0.3-py3-none-any.whl"});
    EXPECT_FALSE(clean_uv_cache(ctx_));
    for (const auto& c : canaries) EXPECT_EQ(read(c), "canary") << c;
}

TEST_F(LegacyFolders, ToolFolderListsAreFreeOfRepeats) {
    const fs::path tools = home_ / ".local" / "share" / "uv" / "tools";
    tool_on_path("uv", [&](const std::vector<std::string>&) { return ok("  " + tools.string() + "\r\n"); });
    tool_at(home_ / ".cargo" / "bin" / "uv", [&](const std::vector<std::string>&) { return ok("relative/tools\n"); });
    // The first uv prints the default folder with white space around it; once trimmed it equals
    // the default and is listed once. The second prints a relative path, which is ignored.
    EXPECT_EQ(uv_tool_dirs(ctx_), (std::vector<fs::path>{tools}));

    const fs::path local = home_ / ".local" / "pipx";
    const fs::path data = home_ / ".local" / "share" / "pipx";
    // A PIPX_HOME equal to a default location adds no second entry.
    ctx_.pipx_home = local.string();
    EXPECT_EQ(pipx_homes(ctx_), (std::vector<fs::path>{local, data}));
    ctx_.pipx_home = (root_ / "pipx").string();
    EXPECT_EQ(pipx_homes(ctx_), (std::vector<fs::path>{local, data, root_ / "pipx"}));
    ctx_.pipx_home = "pipx-here";
    EXPECT_EQ(pipx_homes(ctx_), (std::vector<fs::path>{local, data}));
    // Without a home folder the list is empty, even though the data folder is still set.
    ctx_.home.reset();
    EXPECT_TRUE(pipx_homes(ctx_).empty());
}

TEST_F(LegacyFolders, ToolAndVenvFoldersGoByExactName) {
    const fs::path tools = home_ / ".local" / "share" / "uv" / "tools";
    put(tools / "mcp-ai-tovik" / "bin" / "python", "p");
    // remove_dir_robust refuses a plain file, so this one stays, and the second run below still
    // reports that nothing was removed.
    put(tools / "brisel", "a file where the tool folder should be");
    put(tools / "mcp-ai-tovik-extra" / "x", "x");
    const fs::path pipx = root_ / "pipx";
    ctx_.pipx_home = pipx.string();
    put(pipx / "venvs" / "brisel" / "pyvenv.cfg", "c");
    // Names are joined to the folder as they are, without folding case, so on a case-sensitive
    // file system this environment is never looked at.
    put(pipx / "venvs" / "MCP-AI-TOVIK" / "pyvenv.cfg", "c");
    put(home_ / ".local" / "pipx" / "venvs" / "mcp-ai-tovik" / "pyvenv.cfg", "c");

    EXPECT_TRUE(clean_uv_tool_dirs(ctx_));
    EXPECT_FALSE(there(tools / "mcp-ai-tovik"));
    EXPECT_TRUE(there(tools / "brisel"));
    EXPECT_TRUE(there(tools / "mcp-ai-tovik-extra"));
    EXPECT_FALSE(clean_uv_tool_dirs(ctx_));

    EXPECT_TRUE(clean_pipx_venvs(ctx_));
    EXPECT_FALSE(there(pipx / "venvs" / "brisel"));
    EXPECT_FALSE(there(home_ / ".local" / "pipx" / "venvs" / "mcp-ai-tovik"));
    EXPECT_TRUE(there(pipx / "venvs" / "MCP-AI-TOVIK"));
    EXPECT_FALSE(clean_pipx_venvs(ctx_));
}

TEST_F(LegacyFolders, WindowsLayoutListsTheApplicationDataFolders) {
    const fs::path local = home_ / "AppData" / "Local";
    const fs::path roaming = home_ / "AppData" / "Roaming";
    ctx_.windows_layout = true;
    ctx_.data_home = local;
    ctx_.roaming = roaming;
    // One fake serves both queries and tells them apart by the first argument: "cache" gets the
    // cache folder, anything else the tools folder.
    tool_at(roaming / "uv" / "uv.exe", [&](const std::vector<std::string>& args) {
        return ok(args.front() == "cache" ? (root_ / "cache").string() + "\n" : (local / "uv" / "tools").string());
    });
    put(home_ / ".local" / "bin" / "pipx.exe", "MZ");
    put(home_ / ".local" / "bin" / "uv", "not the Windows name");
    EXPECT_EQ(find_uv_executable(ctx_), (std::vector<std::string>{(roaming / "uv" / "uv.exe").string()}));
    EXPECT_EQ(pipx_candidates(ctx_), (std::vector<std::string>{(home_ / ".local" / "bin" / "pipx.exe").string()}));
    // The printed tools folder equals the default under the local data folder and is listed once;
    // the one under the roaming folder follows.
    EXPECT_EQ(uv_tool_dirs(ctx_), (std::vector<fs::path>{local / "uv" / "tools", roaming / "uv" / "tools"}));
    // In this layout the default cache lies under the data folder, and cache_home is not
    // consulted.
    EXPECT_EQ(uv_cache_dirs(ctx_), (std::vector<fs::path>{root_ / "cache", local / "uv" / "cache"}));
    EXPECT_EQ(pipx_homes(ctx_), (std::vector<fs::path>{home_ / ".local" / "pipx", local / "pipx"}));
}

}  // namespace
}  // namespace tovik::setup::legacy
