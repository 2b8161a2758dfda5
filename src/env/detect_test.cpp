#include "env/detect.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "base/scoped_env.h"

namespace tovik::env {
namespace {

// A machine made of a few variables, files and paths.
struct FakeMachine {
    std::map<std::string, std::string> vars;
    std::map<std::string, std::string> files;
    std::set<std::string> paths;

    Probe probe() const {
        return Probe{
            [this](const char* n) -> std::optional<std::string> {
                auto it = vars.find(n);
                if (it == vars.end()) return std::nullopt;
                return it->second;
            },
            [this](const char* p) -> std::optional<std::string> {
                auto it = files.find(p);
                if (it == files.end()) return std::nullopt;
                return it->second;
            },
            [this](const char* p) { return paths.count(p) > 0 || files.count(p) > 0; },
        };
    }
};

const std::string kLinuxVersion = "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) #1 SMP";

struct Case {
    const char* name;
    FakeMachine machine;
    bool wsl;
    bool remote;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Detection : public ::testing::TestWithParam<Case> {};

TEST_P(Detection, FollowsTheRules) {
    const Case& c = GetParam();
    const Probe p = c.machine.probe();
    EXPECT_EQ(is_wsl(p), c.wsl);
    EXPECT_EQ(is_remote_session(p), c.remote);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, Detection,
    ::testing::Values(
        Case{"plain_desktop", {{}, {{"/proc/version", kLinuxVersion}}, {}}, false, false},
        Case{"nothing_readable", {}, false, false},
        Case{"proc_version_microsoft",
             {{}, {{"/proc/version", "Linux version 5.15.153.1-Microsoft-standard-WSL2"}}, {}}, true, false},
        Case{"proc_version_wsl_only", {{}, {{"/proc/version", "Linux 5.10 (wSl build)"}}, {}}, true, false},
        // An unreadable /proc/version is a miss, and so is one that is not UTF-8.
        Case{"proc_version_not_utf8", {{}, {{"/proc/version", "Microsoft \xff"}}, {}}, false, false},
        Case{"wsl_distro_name", {{{"WSL_DISTRO_NAME", "Debian"}}, {}, {}}, true, false},
        Case{"wsl_interop", {{{"WSL_INTEROP", "/run/WSL/1_interop"}}, {}, {}}, true, false},
        Case{"wslenv_empty", {{{"WSLENV", ""}}, {}, {}}, true, false},
        Case{"mnt_c", {{}, {}, {"/mnt/c"}}, true, false},
        Case{"mnt_d", {{}, {}, {"/mnt/d"}}, true, false},
        Case{"binfmt_interop", {{}, {}, {"/proc/sys/fs/binfmt_misc/WSLInterop"}}, true, false},
        // WSL wins over every remote sign.
        Case{"wsl_with_ssh",
             {{{"WSL_DISTRO_NAME", "Ubuntu"}, {"SSH_CONNECTION", "10.0.0.2 5000 10.0.0.1 22"}}, {}, {"/.dockerenv"}},
             true, false},
        Case{"ssh_connection", {{{"SSH_CONNECTION", "10.0.0.2 5000 10.0.0.1 22"}}, {}, {}}, false, true},
        Case{"ssh_client", {{{"SSH_CLIENT", "10.0.0.2 5000 22"}}, {}, {}}, false, true},
        Case{"ssh_tty", {{{"SSH_TTY", "/dev/pts/3"}}, {}, {}}, false, true},
        Case{"remote_containers_empty", {{{"REMOTE_CONTAINERS", ""}}, {}, {}}, false, true},
        Case{"codespaces_false_text", {{{"CODESPACES", "false"}}, {}, {}}, false, true},
        Case{"dockerenv", {{}, {}, {"/.dockerenv"}}, false, true},
        // A value that is not valid Unicode counts as unset.
        Case{"ssh_tty_not_utf8", {{{"SSH_TTY", "/dev/pts/\xc3"}}, {}, {}}, false, false},
        Case{"wsl_distro_not_utf8", {{{"WSL_DISTRO_NAME", "\xed\xa0\x80"}}, {}, {}}, false, false},
        Case{"rdp_session", {{{"SESSIONNAME", "RDP-Tcp#1"}}, {}, {}}, false, true},
        Case{"rdp_anywhere", {{{"SESSIONNAME", "my-RDP"}}, {}, {}}, false, true},
        Case{"rdp_lower_case", {{{"SESSIONNAME", "rdp-tcp#1"}}, {}, {}}, false, false},
        Case{"console_session", {{{"SESSIONNAME", "Console"}}, {}, {}}, false, false},
        Case{"unrelated_vars", {{{"DISPLAY", ":0"}, {"TERM", "xterm"}}, {}, {"/mnt"}}, false, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The real probe reads this process's environment afresh on every call.
TEST(DetectionSystem, RealProbeSeesEnvironmentChanges) {
    if (is_wsl()) GTEST_SKIP() << "running under WSL";
    const char* names[] = {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "REMOTE_CONTAINERS", "CODESPACES"};
    ScopedEnv env;
    for (const char* n : names) env.unset(n);

    const bool base = is_remote_session();  // a container may still say yes
    env.set("CODESPACES", "");
    EXPECT_TRUE(is_remote_session());
    env.unset("CODESPACES");
    EXPECT_EQ(is_remote_session(), base);
}

}  // namespace
}  // namespace tovik::env
