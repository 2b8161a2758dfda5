/*
 * Keeps the restore steps and the end function in atomics, which the exit path reads without a
 * lock. Each registration stores its function before installing the handlers, so a newly installed
 * handler already finds it.
 */
#include "platform/exit_cleanup.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/exit_steps.h"

namespace tovik::platform {

namespace exit_steps {
namespace {

constexpr int kStepSlots = 8;
std::atomic<Step> g_steps[kStepSlots] = {};
std::atomic<Step> g_end{nullptr};
std::atomic<bool> g_exit_begun{false};

}  // namespace

void add(Step step) {
    for (auto& slot : g_steps) {
        Step here = nullptr;
        // A failed exchange puts the slot's occupant in here, which reveals a repeated step. Slots
        // fill in order and are never emptied, so run can stop at the first null.
        if (slot.compare_exchange_strong(here, step) || here == step) return;
    }
}

void run() {
    for (auto& slot : g_steps) {
        const Step step = slot.load();
        if (step == nullptr) return;
        step();
    }
}

void begin_exit() { g_exit_begun.store(true); }

void set_end(Step end) { g_end.store(end); }

Step end() { return g_end.load(); }

}  // namespace exit_steps

void restore_at_exit(void (*step)()) {
    exit_steps::add(step);
    exit_steps::install_terminal_handlers();
}

void end_on_termination(void (*end)()) {
    exit_steps::set_end(end);
    exit_steps::install_terminal_handlers();
}

bool exit_begun() { return exit_steps::g_exit_begun.load(); }

void exit_now(int code) {
    // Called by hand, as _Exit skips the atexit handlers.
    run_exit_cleanup();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace tovik::platform
