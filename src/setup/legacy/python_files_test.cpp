/*
 * Checks how old Python leftovers are found and removed, using real files in a temporary profile
 * folder and scripted answers in place of interpreters. The name and content tests are called
 * directly with short strings; the cleaning functions run on a tree that the test builds and are
 * judged by their return value and by what is still on disk. The fixtures build on one another:
 * one adds fake interpreters, the next switches the context to the Windows folder layout while
 * keeping this system's paths. Context, fake tools and recorded calls are shared fixture state, so
 * a test with a second scenario adjusts or clears them in between.
 */
#include "setup/legacy/context.h"
#include "setup/legacy/test_support.h"

namespace tovik::setup::legacy {
namespace {

using testing::fails;
using testing::LegacyFixture;
using testing::ok;
using testing::put;
using testing::read;
using testing::there;
namespace fs = std::filesystem;

// Both texts must match the scripts that site_packages_dirs passes, character for character: the
// fake interpreter picks its answer by comparing with the first one, and the expected call lines
// are built from both. If the first one drifted, the site query would be answered with the user
// site.
const char* const kSiteScript = "import site; print('\\n'.join(site.getsitepackages()))";
const char* const kUserScript = "import site; print(site.getusersitepackages())";

// The module name must start the entry, in exact case, and be followed by the end, a dash or a
// dot. In "brisels" the character after the six letters is "s", so it is refused; the hyphenated
// spelling already differs at its fourth character.
TEST(LegacySiteNames, UnderscoreNameAloneOrFollowedByDashOrDot) {
    for (const char* n : {"mcp_ai_tovik", "mcp_ai_tovik-2.0.1.dist-info", "mcp_ai_tovik.pth", "mcp_ai_tovik.egg-link",
                          "brisel", "brisel-0.3.dist-info", "brisel.egg-info"})
        EXPECT_TRUE(is_package_site_entry(n)) << n;
    for (const char* n : {"mcp_ai_tovik_extra", "MCP_AI_TOVIK", "mcp_ai_tovikx", "mcp-ai-tovik",
                          "mcp-ai-tovik-2.0.dist-info", "__editable__.mcp_ai_tovik-1.pth", "brisels", ""})
        EXPECT_FALSE(is_package_site_entry(n)) << n;
}

TEST(LegacyNative, MagicNumbers) {
    // Heads that hold a zero byte need an explicit length. Without it "MZ\x90\x00" would end at
    // the zero, be three bytes long and fail the four-byte minimum instead of testing the MZ rule.
    // The ELF literal is split after \x7F because "E" is a hexadecimal digit and would be read
    // into the escape.
    const std::pair<std::string, bool> cases[] = {
        {std::string("\x7F" "ELF\x02", 5), true},
        {"\xFE\xED\xFA\xCE", true},
        {"\xFE\xED\xFA\xCF", true},
        {"\xCE\xFA\xED\xFE", true},
        {"\xCF\xFA\xED\xFE", true},
        {"\xCA\xFE\xBA\xBE", true},
        {std::string("MZ\x90\x00", 4), true},
        {"MZ", false},  // fewer than four bytes
        {"#!/usr/bin/env python3\n", false},
        {"@echo off\r\n", false},
        {"\x7F" "EL", false},
        {std::string("mz\x90\x00", 4), false},
    };
    for (const auto& [head, native] : cases) EXPECT_EQ(is_native_executable(head), native) << head;

    const std::string script = "#!/usr/bin/python3\nimport sys\nfrom mcp_ai_tovik.server import main\n";
    EXPECT_TRUE(is_entry_point_script(script, "mcp_ai_tovik"));
    EXPECT_FALSE(is_entry_point_script(script, "brisel"));
    // These two refusals miss one condition each: the first names the module but never "python",
    // the second has a leading space, so "#!" is not its first two bytes.
    EXPECT_FALSE(is_entry_point_script("#!/bin/sh\nexec mcp_ai_tovik\n", "mcp_ai_tovik"));
    EXPECT_FALSE(is_entry_point_script(" #!python mcp_ai_tovik", "mcp_ai_tovik"));
    // The first line takes 19 bytes, so the module name starts at offset 5019, past the 4096 bytes
    // that are searched.
    EXPECT_FALSE(is_entry_point_script("#!/usr/bin/python3\n" + std::string(5000, '#') + "mcp_ai_tovik", "mcp_ai_tovik"));
}

class LegacyPythonFiles : public LegacyFixture {
protected:
    // Only python3 gives an answer. python exits with code 1, which run_output turns into no
    // output, and py is not registered, so it counts as a program that cannot start. The tools run
    // after this function has returned, hence the capture by copy.
    void interpreters(const fs::path& system_site, const fs::path& user_site) {
        tool_on_path("python3", [=](const std::vector<std::string>& a) {
            // The script is the second argument, after "-c". The answer mixes indentation, a blank
            // line and a CRLF ending, so the expected list comes out only if lines are split,
            // trimmed and dropped when empty.
            if (a[1] == kSiteScript) return ok("  " + system_site.string() + "\n\n/usr/lib/python3/dist-packages\r\n");
            return ok(user_site.string() + "\n");
        });
        tool_on_path("python", [](const std::vector<std::string>&) { return fails(); });
    }
};

TEST_F(LegacyPythonFiles, SitePackagesFoldersAndTheAdministratorsRun) {
    const fs::path system_site = root_ / "usr" / "lib" / "python3.11" / "site-packages";
    const fs::path user_site = home_ / ".local" / "lib" / "python3.11" / "site-packages";
    const fs::path other_user_site = home_ / ".local" / "lib" / "python3.9" / "site-packages";
    for (const fs::path& site : {system_site, user_site, other_user_site}) {
        put(site / "mcp_ai_tovik" / "__init__.py", "");
        put(site / "mcp_ai_tovik-1.4.0.dist-info" / "RECORD", "");
        put(site / "mcp_ai_tovik.pth", "/x");
        put(site / "mcp-ai-tovik-hyphen", "");
        put(site / "requests" / "__init__.py", "");
    }
    // A plain file among the version folders; sub_folders drops it, so it adds no site folder.
    put(home_ / ".local" / "lib" / "not-a-folder", "");
    interpreters(system_site, user_site);

    // The administrator's run does not ask for the system folders and
    // leaves them alone.
    ctx_.administrator = true;
    // user_site comes first because python3 prints it. The later walk over ~/.local/lib meets it
    // again, push_unique drops the repeat, and only the 3.9 folder is added.
    EXPECT_EQ(site_packages_dirs(ctx_), (std::vector<fs::path>{user_site, other_user_site}));
    EXPECT_EQ(calls_, (std::vector<std::string>{std::string("python3 -c ") + kUserScript,
                                                std::string("python -c ") + kUserScript,
                                                std::string("py -c ") + kUserScript}));
    EXPECT_TRUE(clean_site_packages(ctx_));
    EXPECT_TRUE(there(system_site / "mcp_ai_tovik"));
    EXPECT_TRUE(there(system_site / "mcp_ai_tovik.pth"));
    for (const fs::path& site : {user_site, other_user_site}) {
        EXPECT_FALSE(there(site / "mcp_ai_tovik"));
        EXPECT_FALSE(there(site / "mcp_ai_tovik-1.4.0.dist-info"));
        EXPECT_FALSE(there(site / "mcp_ai_tovik.pth"));
        EXPECT_TRUE(there(site / "mcp-ai-tovik-hyphen"));
        EXPECT_TRUE(there(site / "requests"));
    }

    // Anyone else's run takes every line of the first script as well.
    calls_.clear();
    ctx_.administrator = false;
    EXPECT_EQ(site_packages_dirs(ctx_), (std::vector<fs::path>{system_site, "/usr/lib/python3/dist-packages", user_site,
                                                               other_user_site}));
    EXPECT_EQ(calls_.front(), std::string("python3 -c ") + kSiteScript);
    // Two scripts for each of three commands: a command that fails on the first script is still
    // asked the second.
    EXPECT_EQ(calls_.size(), 6u);
    // The user sites were emptied by the administrator's run above, so the entries in system_site
    // are what make this run report a removal.
    EXPECT_TRUE(clean_site_packages(ctx_));
    EXPECT_FALSE(there(system_site / "mcp_ai_tovik"));
    EXPECT_TRUE(there(system_site / "requests"));
    // The result tells whether something was removed, not whether the step went well, so a
    // repeated run gives false.
    EXPECT_FALSE(clean_site_packages(ctx_));
}

// Writes the head, then sets the length; growth is filled with zero bytes, so a 15,000,000-byte
// program needs no buffer of that size. A size below the head's length would cut the head.
void sized(const fs::path& p, const std::string& head, std::uintmax_t size) {
    put(p, head);
    fs::resize_file(p, size);
}

// The interpreter path supplies "python" but spells the package with hyphens, so the module name
// is found only in the import line.
const std::string kEntryPoint =
    "#!/home/u/.local/pipx/venvs/mcp-ai-tovik/bin/python\n# -*- coding: utf-8 -*-\nimport re\nimport sys\n"
    "from mcp_ai_tovik.server import main\nif __name__ == '__main__':\n    sys.exit(main())\n";

// One entry to place in ~/.local/bin. make receives the path to create and a path outside that
// folder for link targets. kept stands for two expectations: the entry survives, and the clean-up
// reports no removal.
struct BinCase {
    const char* what;
    const char* name;
    std::function<void(const fs::path& file, const fs::path& elsewhere)> make;
    bool kept;
    bool is_self = false;
};

TEST_F(LegacyPythonFiles, BinCandidates) {
    using P = const fs::path&;
    // The size limit is exclusive and applies to native heads only: 500,000 bytes goes, 500,001
    // stays, 600,000 bytes of text goes. A dangling link is judged by its name: path_exists
    // follows links, so the .exe one counts as absent and stays, while the bare name is examined
    // with symlink_status and goes.
    const BinCase cases[] = {
        {"small MZ", "mcp-ai-tovik.exe", [](P f, P) { sized(f, "MZ", 120000); }, false},
        {"large MZ", "mcp-ai-tovik.exe", [](P f, P) { sized(f, "MZ\x90", 15000000); }, true},
        {"MZ of exactly 500000", "mcp-ai-tovik.exe", [](P f, P) { sized(f, "MZ", 500000); }, false},
        {"MZ of 500001", "brisel.exe", [](P f, P) { sized(f, "MZ", 500001); }, true},
        {"large ELF", "mcp-ai-tovik.exe", [](P f, P) { sized(f, "\x7F" "ELF", 600000); }, true},
        {"large text", "mcp-ai-tovik.exe", [](P f, P) { sized(f, "text", 600000); }, false},
        {"link to a large MZ", "mcp-ai-tovik.exe",
         [](P f, P e) {
             // As a plain file this target would stay for its size; behind a link the size is not
             // looked at, and the link alone is deleted.
             sized(e, "MZ", 15000000);
             fs::create_symlink(e, f);
         },
         false},
        {"dangling .exe link", "mcp-ai-tovik.exe", [](P f, P e) { fs::create_symlink(e, f); }, true},
        {".cmd script", "mcp-ai-tovik.cmd", [](P f, P) { put(f, "@echo off\r\npython -m mcp_ai_tovik %*\r\n"); }, false},
        {"-script.py", "brisel-script.py", [](P f, P) { put(f, "import brisel\n"); }, false},
        {"-script.pyw is no candidate", "mcp-ai-tovik-script.pyw", [](P f, P) { put(f, "x"); }, true},
        {"folder with a launcher's name", "mcp-ai-tovik.exe", [](P f, P) { put(f / "x", ""); }, true},
        {"two-byte stub", "mcp-ai-tovik", [](P f, P) { put(f, "#!"); }, false},
        {"empty file", "brisel", [](P f, P) { put(f, ""); }, false},
        {"entry-point script", "mcp-ai-tovik", [](P f, P) { put(f, kEntryPoint); }, false},
        {"entry-point script of brisel", "brisel",
         [](P f, P) { put(f, "#!/usr/bin/python3\nfrom brisel.cli import main\n"); }, false},
        {"another package's script under our name", "mcp-ai-tovik",
         [](P f, P) { put(f, "#!/usr/bin/python3\nfrom brisel.cli import main\n"); }, true},
        {"shell wrapper", "mcp-ai-tovik",
         [](P f, P) { put(f, "#!/bin/sh\nexec /opt/mcp-ai-tovik/mcp-ai-tovik \"$@\"\n"); }, true},
        {"native copy of the program", "mcp-ai-tovik", [](P f, P) { sized(f, "\x7F" "ELF", 100); }, true},
        {"small MZ under the bare name", "mcp-ai-tovik", [](P f, P) { sized(f, "MZ", 1000); }, true},
        {"dangling link", "mcp-ai-tovik", [](P f, P e) { fs::create_symlink(e, f); }, false},
        {"link to an entry-point script", "mcp-ai-tovik",
         [](P f, P e) {
             put(e, kEntryPoint);
             fs::create_symlink(e, f);
         },
         false},
        {"link to another copy", "mcp-ai-tovik",
         [](P f, P e) {
             // The bare-name rule reads through the link, finds no entry-point script and leaves
             // the link in place.
             sized(e, "\x7F" "ELF", 2000);
             fs::create_symlink(e, f);
         },
         true},
        {"folder under the bare name", "brisel", [](P f, P) { put(f / "x", ""); }, true},
        {"link to the running program", "mcp-ai-tovik",
         [](P f, P e) {
             put(e, kEntryPoint);  // even one that would pass as a leftover
             fs::create_symlink(e, f);
         },
         true, true},
        {"the running program itself", "mcp-ai-tovik.exe", [](P f, P) { sized(f, "MZ", 1000); }, true, true},
    };
    const fs::path bin = home_ / ".local" / "bin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Both folders are rebuilt for each case, so an entry kept by one cannot change the result
        // of the next.
        fs::remove_all(bin, ec);
        fs::remove_all(root_ / "elsewhere", ec);
        fs::create_directories(bin);
        fs::create_directories(root_ / "elsewhere");
        const fs::path file = bin / c.name;
        const fs::path elsewhere = root_ / "elsewhere" / "target";
        c.make(file, elsewhere);
        // Noted before the clean-up, because cases with a dangling link or a plain file never
        // create a target.
        const bool target_made = there(elsewhere);
        // The running-program check uses fs::equivalent, which resolves links, so a link in the
        // bin folder matches when self_ names its target. An empty self_ turns the check off.
        self_ = c.is_self ? (fs::is_symlink(file) ? elsewhere : file) : fs::path();
        EXPECT_EQ(clean_bin_leftovers(ctx_), !c.kept);
        EXPECT_EQ(there(file), c.kept);
        if (target_made) EXPECT_TRUE(there(elsewhere));  // a link's target never goes
    }
    // Without a profile folder there is no bin folder to look at.
    put(bin / "mcp-ai-tovik.cmd", "@echo off");
    ctx_.home.reset();
    EXPECT_FALSE(clean_bin_leftovers(ctx_));
    EXPECT_TRUE(there(bin / "mcp-ai-tovik.cmd"));
}

// Windows' layout, on this system's paths: the Pythons of the local folder
// and the roaming user sites, their Scripts folders and uv's bin folder.
class LegacyWindowsLayout : public LegacyPythonFiles {
protected:
    // The base set-up must run first: it creates home_ and fills the context, including a
    // data_home that is replaced here.
    void SetUp() override {
        LegacyPythonFiles::SetUp();
        ctx_.windows_layout = true;
        local_ = home_ / "AppData" / "Local";
        roaming_ = home_ / "AppData" / "Roaming";
        ctx_.data_home = local_;
        ctx_.roaming = roaming_;
    }
    fs::path local_, roaming_;
};

TEST_F(LegacyWindowsLayout, FoldersOfThePythonsAndTheirLaunchers) {
    const fs::path py = local_ / "Programs" / "Python" / "Python312";
    const fs::path rpy = roaming_ / "Python" / "Python312";
    put(py / "Lib" / "site-packages" / "requests" / "__init__.py", "");
    put(rpy / "site-packages" / "six.py", "");
    put(py / "Scripts" / "pip.exe", "MZ");
    put(local_ / "Programs" / "Python" / "NoLib" / "x", "");  // an installation without site-packages
    // No interpreter is scripted, so the queries yield nothing and the list comes from the folders
    // alone, local ones before roaming ones.
    EXPECT_EQ(site_packages_dirs(ctx_), (std::vector<fs::path>{py / "Lib" / "site-packages", rpy / "site-packages"}));
    // A version's Scripts folder is listed only if it exists, so NoLib adds none; the other three
    // are listed without a check, although nothing creates them here.
    EXPECT_EQ(bin_leftover_dirs(ctx_), (std::vector<fs::path>{home_ / ".local" / "bin", roaming_ / "Python" / "Scripts",
                                                              py / "Scripts", local_ / "uv" / "bin"}));
    ctx_.home.reset();
    EXPECT_TRUE(bin_leftover_dirs(ctx_).empty());
}

TEST_F(LegacyWindowsLayout, ScriptsFoldersLoseTheLaunchersByNameInAnyCase) {
    const fs::path scripts = local_ / "Programs" / "Python" / "Python312" / "Scripts";
    const fs::path roaming_scripts = roaming_ / "Python" / "Python311" / "Scripts";
    // Whole names are compared after case folding, so a further suffix such as ".bak" or "-extra"
    // prevents a match. The contents written below play no part, as this step does not read them.
    struct Case {
        fs::path file;
        bool kept;
    } cases[] = {
        {scripts / "MCP-AI-TOVIK.EXE", false},     {scripts / "mcp-ai-tovik-script.pyw", false},
        {scripts / "Brisel.Cmd", false},           {scripts / "brisel-script.py", false},
        {scripts / "brisel", false},               {roaming_scripts / "mcp-ai-tovik.exe", false},
        {scripts / "mcp-ai-tovik.exe.bak", true},  {scripts / "pip.exe", true},
        {scripts / "mcp-ai-tovik-extra.exe", true},
    };
    for (const auto& c : cases) put(c.file, "MZ");
    put(scripts / "brisel.exe" / "inside", "");  // a folder by a launcher's name stays
    EXPECT_TRUE(clean_python_scripts_dirs(ctx_));
    for (const auto& c : cases) EXPECT_EQ(there(c.file), c.kept) << c.file;
    EXPECT_TRUE(there(scripts / "brisel.exe" / "inside"));
    // Only the folder brisel.exe still matches by name, and delete_file refuses folders, so
    // nothing is removed.
    EXPECT_FALSE(clean_python_scripts_dirs(ctx_));
    // The POSIX layout has no such folders to look at.
    put(scripts / "brisel.cmd", "@echo off");
    ctx_.windows_layout = false;
    EXPECT_FALSE(clean_python_scripts_dirs(ctx_));
    EXPECT_TRUE(there(scripts / "brisel.cmd"));
}

TEST_F(LegacyWindowsLayout, TheBareNameIsALauncherLikeTheOthers) {
    const fs::path bin = home_ / ".local" / "bin";
    // Gives "#!not python at all", which lacks the module name and would stay under the POSIX rule
    // for the bare name. In the Windows layout remove_named_launcher decides, and a file that is
    // not native goes.
    put(bin / "mcp-ai-tovik", kEntryPoint.substr(0, 2) + "not python at all");
    sized(bin / "brisel", "MZ", 600000);  // a large program stays, as under the other names
    EXPECT_TRUE(clean_bin_leftovers(ctx_));
    EXPECT_FALSE(there(bin / "mcp-ai-tovik"));
    EXPECT_TRUE(there(bin / "brisel"));
}

}  // namespace
}  // namespace tovik::setup::legacy
