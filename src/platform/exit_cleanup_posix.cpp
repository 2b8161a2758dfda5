#include "platform/exit_cleanup.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tovik::platform {
namespace {

// Fixed slots of plain characters: the signal handler may only call
// async-signal-safe functions, so it reads these without locks or heap. A
// slot's path is used only while the slot is live.
constexpr int kSlots = 16;
constexpr std::size_t kPathMax = 4096;
char g_paths[kSlots][kPathMax];
std::atomic<bool> g_live[kSlots];
std::mutex g_register;
bool g_installed = false;

// waitid's P_PIDFD, which not every C library names.
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

// Children by their pidfds, -1 where free; beside each, the id of the
// process group it leads when the whole group is to go, else 0.
constexpr int kChildSlots = 8;
std::atomic<int> g_children[kChildSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::atomic<pid_t> g_groups[kChildSlots];

// Async-signal-safe: kill, the pidfd signal and waitid only. A pidfd names
// its process exactly: a signal never reaches another process that got the
// same id. A group's id stays reserved while its leader is unreaped, which
// its waiter guarantees until the slot is free.
void end_children() {
    for (int i = 0; i < kChildSlots; ++i) {
        const pid_t group = g_groups[i].load();
        const int fd = g_children[i].exchange(-1);
        if (fd < 0) continue;
        if (group > 0) ::kill(-group, SIGKILL);
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0u);
        siginfo_t info{};
        // The child's own waiter may have reaped it already.
        while (::waitid(kByPidfd, static_cast<id_t>(fd), &info, WEXITED) < 0 && errno == EINTR) {
        }
    }
}

void unlink_all() {
    for (int i = 0; i < kSlots; ++i) {
        if (g_live[i].load()) ::unlink(g_paths[i]);
    }
}

void at_exit() {
    unlink_all();
    end_children();
}

void on_signal(int sig) {
    at_exit();
    // End the way the signal would have ended the process.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_handlers() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        // A signal the process was told to ignore stays ignored.
        if (old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        ::sigaction(sig, &sa, nullptr);
    }
    std::atexit(at_exit);  // a return from main, too
}

}  // namespace

void remove_at_exit(const std::filesystem::path& path) {
    const std::string& s = path.native();
    if (s.empty() || s.size() >= kPathMax) return;
    std::lock_guard lock(g_register);
    int free_slot = -1;
    for (int i = 0; i < kSlots; ++i) {
        if (g_live[i].load() && s == g_paths[i]) return;
        if (!g_live[i].load() && free_slot < 0) free_slot = i;
    }
    if (free_slot < 0) return;
    std::memcpy(g_paths[free_slot], s.c_str(), s.size() + 1);
    g_live[free_slot].store(true);
    if (!g_installed) {
        g_installed = true;
        install_handlers();
    }
}

void forget_at_exit(const std::filesystem::path& path) {
    std::lock_guard lock(g_register);
    for (int i = 0; i < kSlots; ++i) {
        if (g_live[i].load() && path.native() == g_paths[i]) g_live[i].store(false);
    }
}

void end_child_at_exit(std::intptr_t child, int group) {
    if (child < 0) return;
    std::lock_guard lock(g_register);
    for (int i = 0; i < kChildSlots; ++i) {
        if (g_children[i].load() != -1) continue;
        g_groups[i].store(group > 0 ? group : 0);
        g_children[i].store(static_cast<int>(child));
        break;
    }
    if (!g_installed) {
        g_installed = true;
        install_handlers();
    }
}

void forget_child_at_exit(std::intptr_t child) {
    for (auto& slot : g_children) {
        int fd = static_cast<int>(child);
        slot.compare_exchange_strong(fd, -1);
    }
}

void run_exit_cleanup() { at_exit(); }

}  // namespace tovik::platform
