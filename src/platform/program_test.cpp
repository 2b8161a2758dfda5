/*
 * Exercises run_program, find_on_search_path and is_running_executable with real files and
 * processes. The fixture writes small shell scripts into a temporary folder, and the scripts
 * report what they see through captured output, a file or their exit code. They read /proc, so a
 * Linux-like system is needed. Some cases change the environment or the working folder, which the
 * whole process shares.
 */
#include "platform/program.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/scoped_env.h"
#include "base/scoped_temp_dir.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
    }
    // The stream is a temporary, so the file is closed before the path is returned; Linux refuses
    // to execute a file that is still open for writing.
    fs::path script(const std::string& name, const std::string& body, fs::perms perms = fs::perms::owner_all) {
        fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n" << body;
        fs::permissions(p, perms);
        return p;
    }
    ScopedTempDir temp_{"program"};
    fs::path dir_;
};

TEST_F(Program, ChildSeesOnlyNullStreamsRootFolderAndTheAddedVariables) {
    ScopedEnv env;
    env.set("TOVIK_PROGRAM_TEST", "inherited");
    env.set("PYTHONSAFEPATH", "0");
    // A descriptor of ours without close-on-exec must not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    // The child has streams of its own at 0 to 2, so a lower number here would exist there without
    // any leak.
    ASSERT_GE(leaked, 3);
    fs::path p = script("probe",
                        "printf '%s|' \"$PWD\" \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/2)\" "
                        "\"$PYTHONSAFEPATH\" \"$TOVIK_PROGRAM_TEST\" \"$1\" \"$2\"\n"
                        "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && printf leaked\n"
                        "env | grep -c '^PYTHONSAFEPATH='\n"
                        "exit 7\n");
    ProgramOptions o;
    o.extra_env = {"PYTHONSAFEPATH=1"};
    o.capture_stdout = true;
    auto r = run_program(p, {"a b", "$HOME"}, o);
    ::close(leaked);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, 7);
    // printf repeats its format for each argument, giving seven fields that each end in a bar. The
    // last 1 is grep's count: the added variable replaced the inherited one instead of standing
    // beside it. A leaked descriptor would put its word just before that count.
    EXPECT_EQ(r->out, "/|/dev/null|/dev/null|1|inherited|a b|$HOME|1\n");
}

TEST_F(Program, UncapturedOutputGoesNowhereAndFailuresAreReported) {
    // The target is read into t first, because the redirection to "$1" changes descriptor 1 while
    // printf runs. $$ stays the outer shell's id inside $(...), so the link read is not the
    // substitution's own pipe.
    fs::path p = script("noisy", "t=$(readlink /proc/$$/fd/1); printf '%s\\n' \"$t\" > \"$1\"\necho to-stdout\necho to-stderr >&2\n");
    auto r = run_program(p, {(dir_ / "fd1").string()});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, "");
    std::ifstream in(dir_ / "fd1");
    std::string target;
    std::getline(in, target);
    EXPECT_EQ(target, "/dev/null");

    EXPECT_FALSE(run_program(dir_ / "missing", {}).ok());
    EXPECT_FALSE(run_program("sh", {"-c", "true"}).ok());  // only absolute paths
    fs::path plain = script("plain", "exit 0\n", fs::perms::owner_read | fs::perms::owner_write);
    if (::geteuid() != 0) EXPECT_FALSE(run_program(plain, {}).ok());
    ProgramOptions bad;
    bad.cwd = dir_ / "no-such-folder";
    EXPECT_FALSE(run_program(p, {"/dev/null"}, bad).ok());

    // A child ended by a signal is still a successful run with exit code -1, whereas
    // run_shell_command would report 128 + 9 = 137.
    auto killed = run_program("/bin/sh", {"-c", "kill -9 $$"});
    ASSERT_TRUE(killed.ok());
    EXPECT_EQ(killed->exit_code, -1);
}

TEST_F(Program, SearchPathTakesAbsoluteFoldersAndExecutableFilesOnly) {
    script("rel/tool", "");
    script("a/tool", "", fs::perms::owner_read | fs::perms::owner_write);  // not executable
    fs::create_directories(dir_ / "b" / "tool");                            // a folder
    fs::path real = script("c/real-tool", "");
    fs::create_directories(dir_ / "d");
    fs::create_symlink(real, dir_ / "d" / "tool");
    fs::path last = script("e/tool", "");

    const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string(), d = (dir_ / "d").string(),
                      e = (dir_ / "e").string();
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // Relative and empty entries would mean the working folder, which holds rel/tool.
    EXPECT_EQ(find_on_search_path("tool", ":rel:./rel:" + e), fs::path(last));
    EXPECT_EQ(find_on_search_path("tool", "rel"), std::nullopt);
    ASSERT_EQ(::chdir("/"), 0);
    if (::geteuid() != 0) EXPECT_EQ(find_on_search_path("tool", a + ":" + e), fs::path(last));
    EXPECT_EQ(find_on_search_path("tool", b + ":" + e), fs::path(last));
    EXPECT_EQ(find_on_search_path("tool", d + ":" + e), dir_ / "d" / "tool");  // a link to an executable counts
    // e/tool does exist below this folder, so only the rule against separators in a name makes the
    // lookup fail.
    EXPECT_EQ(find_on_search_path("e/tool", dir_.string()), std::nullopt);
    EXPECT_EQ(find_on_search_path("", e), std::nullopt);
    EXPECT_EQ(find_on_search_path("tool", ""), std::nullopt);
}

TEST_F(Program, RunningExecutableIsKnownThroughLinks) {
    auto self = fs::read_symlink("/proc/self/exe");
    EXPECT_TRUE(is_running_executable(self));
    fs::create_symlink(self, dir_ / "link");
    EXPECT_TRUE(is_running_executable(dir_ / "link"));
    fs::path copy = script("copy", "");
    EXPECT_FALSE(is_running_executable(copy));
    EXPECT_FALSE(is_running_executable(dir_ / "missing"));
}

}  // namespace
}  // namespace tovik::platform
