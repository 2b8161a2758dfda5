#include "platform/exit_cleanup.h"

#include <signal.h>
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

// Children, by process id (0: a free slot).
std::atomic<pid_t> g_children[kSlots];

void unlink_all() {
    for (int i = 0; i < kSlots; ++i) {
        if (g_live[i].load()) ::unlink(g_paths[i]);
    }
}

// Async-signal-safe too: kill and waitpid only.
void end_children() {
    for (auto& slot : g_children) {
        const pid_t pid = slot.exchange(0);
        if (pid <= 0) continue;
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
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

void end_child_at_exit(int pid) {
    if (pid <= 0) return;
    std::lock_guard lock(g_register);
    for (auto& slot : g_children) {
        pid_t free_slot = 0;
        if (slot.compare_exchange_strong(free_slot, pid)) break;
    }
    if (!g_installed) {
        g_installed = true;
        install_handlers();
    }
}

void forget_child_at_exit(int pid) {
    for (auto& slot : g_children) {
        pid_t mine = pid;
        slot.compare_exchange_strong(mine, 0);
    }
}

void run_exit_cleanup() { at_exit(); }

}  // namespace tovik::platform
