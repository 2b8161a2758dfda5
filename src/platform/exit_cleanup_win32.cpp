#include "platform/exit_cleanup.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/exit_steps.h"
#include "platform/win32_text.h"

namespace tovik::platform {
namespace {

// Fixed slots, as the console's control handler runs on a thread of its
// own while the rest of the process goes on.
constexpr int kSlots = 16;
constexpr std::size_t kPathMax = 32768;
wchar_t g_paths[kSlots][kPathMax];
std::atomic<bool> g_live[kSlots];
std::mutex g_register;

// Children by their process handles, null where free.
constexpr int kChildSlots = 8;
std::atomic<HANDLE> g_children[kChildSlots] = {};

void delete_all() {
    exit_steps::begin_exit();
    exit_steps::run();
    for (int i = 0; i < kSlots; ++i) {
        if (g_live[i].load()) ::DeleteFileW(g_paths[i]);
    }
    for (auto& slot : g_children) {
        if (HANDLE h = slot.exchange(nullptr)) ::TerminateProcess(h, 1);
    }
}

// Ctrl+C, Ctrl+Break, the console window closed, log-off and shut-down:
// everything is put back and the files go; then the registered end, or
// else the default handling, ends the process.
BOOL WINAPI on_console_event(DWORD event) {
    delete_all();
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
        event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        if (const exit_steps::Step end = exit_steps::end()) end();
    }
    return FALSE;
}

LONG WINAPI on_crash(EXCEPTION_POINTERS*) {
    delete_all();
    return EXCEPTION_CONTINUE_SEARCH;
}

bool g_console_handler_set = false;
bool g_crash_handler_set = false;

// Installs what is not installed yet; `terminal`: the crash handler too.
// Under g_register.
void install_handlers(bool terminal) {
    if (!g_console_handler_set) {
        g_console_handler_set = true;
        ::SetConsoleCtrlHandler(on_console_event, TRUE);
        std::atexit(delete_all);  // a return from main, too
    }
    if (terminal && !g_crash_handler_set) {
        g_crash_handler_set = true;
        ::SetUnhandledExceptionFilter(on_crash);
    }
}

}  // namespace

void remove_at_exit(const std::filesystem::path& path) {
    const std::wstring& s = path.native();
    if (s.empty() || s.size() >= kPathMax) return;
    std::lock_guard lock(g_register);
    int free_slot = -1;
    for (int i = 0; i < kSlots; ++i) {
        if (g_live[i].load() && s == g_paths[i]) return;
        if (!g_live[i].load() && free_slot < 0) free_slot = i;
    }
    if (free_slot < 0) return;
    s.copy(g_paths[free_slot], s.size());
    g_paths[free_slot][s.size()] = L'\0';
    g_live[free_slot].store(true);
    install_handlers(false);
}

void forget_at_exit(const std::filesystem::path& path) {
    std::lock_guard lock(g_register);
    for (int i = 0; i < kSlots; ++i) {
        if (g_live[i].load() && path.native() == g_paths[i]) g_live[i].store(false);
    }
}

void end_child_at_exit(std::intptr_t child, int) {
    std::lock_guard lock(g_register);
    for (auto& slot : g_children) {
        HANDLE free_handle = nullptr;
        if (slot.compare_exchange_strong(free_handle, reinterpret_cast<HANDLE>(child))) break;
    }
    install_handlers(false);
    // Started as the process began to end: delete_all may have passed this
    // slot already.
    if (exit_begun()) ::TerminateProcess(reinterpret_cast<HANDLE>(child), 1);
}

void forget_child_at_exit(std::intptr_t child) {
    for (auto& slot : g_children) {
        HANDLE h = reinterpret_cast<HANDLE>(child);
        slot.compare_exchange_strong(h, nullptr);
    }
}

void exit_steps::install_terminal_handlers() {
    std::lock_guard lock(g_register);
    install_handlers(true);
}

void run_exit_cleanup() { delete_all(); }

}  // namespace tovik::platform
