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

#include "platform/exit_steps.h"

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
void kill_child(int fd, pid_t group) {
    if (group > 0) ::kill(-group, SIGKILL);
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0u);
}

void end_children() {
    for (int i = 0; i < kChildSlots; ++i) {
        const pid_t group = g_groups[i].load();
        const int fd = g_children[i].exchange(-1);
        if (fd < 0) continue;
        kill_child(fd, group);
        siginfo_t info{};
        // The child's own waiter may have reaped it already.
        while (::waitid(kByPidfd, static_cast<id_t>(fd), &info, WEXITED) < 0 && errno == EINTR) {
        }
    }
}

// Files first, then the folders among them, which are then empty when
// only registered files were in them (rmdir neither follows a link nor
// removes a folder that still holds something).
void unlink_all() {
    for (int i = 0; i < kSlots; ++i) {
        if (g_live[i].load()) ::unlink(g_paths[i]);
    }
    for (int i = 0; i < kSlots; ++i) {
        if (g_live[i].load()) ::rmdir(g_paths[i]);
    }
}

void at_exit() {
    exit_steps::begin_exit();
    exit_steps::run();
    unlink_all();
    end_children();
}

// The signals handled: the first three tell the process to end, the rest
// (a quit from the keyboard, the crashes) are handled once a restore step
// is registered.
constexpr int kSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr std::size_t kEndingSignals = 3;
struct sigaction g_old_actions[kSignalCount];
std::atomic<bool> g_handled[kSignalCount];
bool g_atexit_set = false;

void on_signal(int sig) {
    const int saved_errno = errno;
    at_exit();
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] != sig || !g_handled[i].load()) continue;
        if (i < kEndingSignals) {
            if (const exit_steps::Step end = exit_steps::end()) end();
        }
        // The handler that was there before (a sanitizer's) gets the
        // signal next; otherwise the default action ends the process.
        ::sigaction(sig, &g_old_actions[i], nullptr);
    }
    errno = saved_errno;
    ::raise(sig);
}

// Installs what is not installed yet; `terminal`: also the signals beyond
// the ending ones, and the ending ones even when ignored. Under g_register.
void install_handlers(bool terminal) {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (g_handled[i].load() || (i >= kEndingSignals && !terminal)) continue;
        const int sig = kSignals[i];
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if (old.sa_handler == SIG_IGN) {
            // A signal the process was told to ignore stays ignored, but
            // for a terminal program.
            if (!terminal) continue;
            old.sa_handler = SIG_DFL;
        }
        g_old_actions[i] = old;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        g_handled[i].store(true);
        ::sigaction(sig, &sa, nullptr);
    }
    if (!g_atexit_set) {
        g_atexit_set = true;
        std::atexit(at_exit);  // a return from main, too
    }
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
    install_handlers(false);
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
    install_handlers(false);
    // Started as the process began to end: end_children may have passed
    // this slot already. Its waiter reaps it.
    if (exit_begun()) kill_child(static_cast<int>(child), group);
}

void forget_child_at_exit(std::intptr_t child) {
    for (auto& slot : g_children) {
        int fd = static_cast<int>(child);
        slot.compare_exchange_strong(fd, -1);
    }
}

void exit_steps::install_terminal_handlers() {
    std::lock_guard lock(g_register);
    install_handlers(true);
}

void run_exit_cleanup() { at_exit(); }

}  // namespace tovik::platform
