// The terminal on a Windows console: console modes in place of termios,
// virtual-terminal sequences for the output (the console interprets them
// once asked to), key records turned into the byte sequences a terminal
// would send.
#include "platform/terminal_io.h"

#include <windows.h>
#include <io.h>

#include <atomic>
#include <mutex>

#include "platform/win32_text.h"

namespace tovik::platform {
namespace {

#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#ifndef DISABLE_NEWLINE_AUTO_RETURN
#define DISABLE_NEWLINE_AUTO_RETURN 0x0008
#endif

// Key records one read takes at most.
constexpr DWORD kRecordsPerRead = 128;

HANDLE handle_of(int fd) {
    if (fd == 0) return ::GetStdHandle(STD_INPUT_HANDLE);
    if (fd == 1) return ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (fd == 2) return ::GetStdHandle(STD_ERROR_HANDLE);
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

using win32::error_text;
using win32::widen;

// The modes restore_raw_mode_now puts back. Written before the flag that
// makes them count, read only through that flag.
struct Emergency {
    std::atomic<bool> active{false};
    HANDLE in = nullptr, out = nullptr;
    DWORD in_mode = 0, out_mode = 0;
    bool out_mode_saved = false;
};
Emergency g_emergency;

// Every piece written to the terminal is written under this lock; the
// thread that holds the others' output (hold_other_output) keeps it until
// the process ends and writes without it.
std::mutex g_output_mu;
std::atomic<DWORD> g_output_owner{0};

// One piece of a write, under the lock unless this thread holds it.
template <class Write>
bool write_piece(Write&& write) {
    if (g_output_owner.load() == ::GetCurrentThreadId()) return write();
    std::lock_guard lock(g_output_mu);
    return write();
}

// Text to a console goes as UTF-16 (whatever its code page); to anything
// else as the bytes they are.
bool write_handle(HANDLE h, std::string_view bytes) {
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) {
        const std::wstring wide = widen(bytes);
        const wchar_t* p = wide.data();
        size_t left = wide.size();
        while (left > 0) {
            DWORD n = 0;
            const DWORD chunk = static_cast<DWORD>(left < 16384 ? left : 16384);
            if (!write_piece([&] { return ::WriteConsoleW(h, p, chunk, &n, nullptr) && n != 0; })) return false;
            p += n;
            left -= n;
        }
        return true;
    }
    while (!bytes.empty()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(bytes.size() < (1u << 30) ? bytes.size() : (1u << 30));
        if (!write_piece([&] { return ::WriteFile(h, bytes.data(), chunk, &n, nullptr) && n != 0; })) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

// The sequence a terminal sends for a key the console reports by its
// virtual-key code alone.
std::string key_sequence(const KEY_EVENT_RECORD& k) {
    const DWORD st = k.dwControlKeyState;
    const int mods = ((st & SHIFT_PRESSED) ? 1 : 0) + ((st & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) ? 2 : 0) +
                     ((st & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) ? 4 : 0);
    const std::string m = mods ? ";" + std::to_string(mods + 1) : "";
    auto csi_letter = [&](char c) { return mods ? "\x1b[1" + m + c : std::string("\x1b[") + c; };
    auto csi_tilde = [&](int n) { return "\x1b[" + std::to_string(n) + m + "~"; };
    switch (k.wVirtualKeyCode) {
    case VK_UP: return csi_letter('A');
    case VK_DOWN: return csi_letter('B');
    case VK_RIGHT: return csi_letter('C');
    case VK_LEFT: return csi_letter('D');
    case VK_HOME: return csi_letter('H');
    case VK_END: return csi_letter('F');
    case VK_INSERT: return csi_tilde(2);
    case VK_DELETE: return csi_tilde(3);
    case VK_PRIOR: return csi_tilde(5);
    case VK_NEXT: return csi_tilde(6);
    case VK_F1: return mods ? "\x1b[1" + m + "P" : "\x1bOP";
    case VK_F2: return mods ? "\x1b[1" + m + "Q" : "\x1bOQ";
    case VK_F3: return mods ? "\x1b[1" + m + "R" : "\x1bOR";
    case VK_F4: return mods ? "\x1b[1" + m + "S" : "\x1bOS";
    case VK_F5: return csi_tilde(15);
    case VK_F6: return csi_tilde(17);
    case VK_F7: return csi_tilde(18);
    case VK_F8: return csi_tilde(19);
    case VK_F9: return csi_tilde(20);
    case VK_F10: return csi_tilde(21);
    case VK_F11: return csi_tilde(23);
    case VK_F12: return csi_tilde(24);
    default: return {};
    }
}

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

}  // namespace

struct RawMode::Saved {
    HANDLE in = nullptr, out = nullptr;
    DWORD in_mode = 0, out_mode = 0;
    bool out_saved = false;
};

Result<std::unique_ptr<RawMode>> RawMode::enable(int fd, Options options) {
    auto saved = std::make_unique<Saved>();
    saved->in = handle_of(fd);
    if (!::GetConsoleMode(saved->in, &saved->in_mode)) return make_error(error_text(::GetLastError()));
    saved->out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    saved->out_saved = ::GetConsoleMode(saved->out, &saved->out_mode) != 0;

    g_emergency.in = saved->in;
    g_emergency.in_mode = saved->in_mode;
    g_emergency.out = saved->out;
    g_emergency.out_mode = saved->out_mode;
    g_emergency.out_mode_saved = saved->out_saved;
    g_emergency.active.store(true);

    // Every key as it comes: no line editing, no echo, Ctrl+C as a key.
    DWORD raw = saved->in_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    raw |= ENABLE_WINDOW_INPUT;
    // Keys as terminal sequences where the console offers it; the key
    // records are translated otherwise.
    if (!::SetConsoleMode(saved->in, raw | ENABLE_VIRTUAL_TERMINAL_INPUT) && !::SetConsoleMode(saved->in, raw)) {
        const DWORD e = ::GetLastError();
        g_emergency.active.store(false);
        return make_error(error_text(e));
    }
    if (saved->out_saved) {
        DWORD out = saved->out_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
        // A line feed alone moves down without a carriage return, as with
        // output processing off on a terminal.
        if (!options.keep_output_processing) out |= DISABLE_NEWLINE_AUTO_RETURN;
        if (!::SetConsoleMode(saved->out, out)) ::SetConsoleMode(saved->out, out & ~DISABLE_NEWLINE_AUTO_RETURN);
    }
    return std::unique_ptr<RawMode>(new RawMode(std::move(saved)));
}

RawMode::RawMode(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}

RawMode::~RawMode() { restore(); }

Result<void> RawMode::put_back(const Saved& saved) {
    g_emergency.active.store(false);
    if (saved.out_saved) ::SetConsoleMode(saved.out, saved.out_mode);
    if (!::SetConsoleMode(saved.in, saved.in_mode)) return make_error(error_text(::GetLastError()));
    return {};
}

void restore_raw_mode_now() {
    if (!g_emergency.active.exchange(false)) return;
    ::SetConsoleMode(g_emergency.in, g_emergency.in_mode);
    if (g_emergency.out_mode_saved) ::SetConsoleMode(g_emergency.out, g_emergency.out_mode);
}

TerminalReader::Read TerminalReader::read(std::chrono::milliseconds limit) {
    Read out;
    const HANDLE in = handle_of(fd_);
    const DWORD r = ::WaitForSingleObject(in, static_cast<DWORD>(limit.count()));
    if (r == WAIT_TIMEOUT) return out;
    if (r != WAIT_OBJECT_0) {
        out.status = Status::Failed;
        out.error = error_text(::GetLastError());
        return out;
    }
    INPUT_RECORD records[kRecordsPerRead];
    DWORD got = 0;
    if (!::ReadConsoleInputW(in, records, kRecordsPerRead, &got)) {
        const DWORD e = ::GetLastError();
        out.status = (e == ERROR_BROKEN_PIPE || e == ERROR_INVALID_HANDLE) ? Status::Closed : Status::Failed;
        out.error = error_text(e);
        return out;
    }
    out.status = Status::Bytes;
    std::string& bytes = out.bytes;
    auto flush_wide = [&] {
        if (pending_.empty()) return;
        bytes += win32::narrow(pending_);
        pending_.clear();
    };
    for (DWORD i = 0; i < got; ++i) {
        if (records[i].EventType != KEY_EVENT) continue;
        const KEY_EVENT_RECORD& k = records[i].Event.KeyEvent;
        if (!k.bKeyDown) continue;
        const WORD repeat = k.wRepeatCount == 0 ? 1 : k.wRepeatCount;
        for (WORD n = 0; n < repeat; ++n) {
            const wchar_t ch = k.uChar.UnicodeChar;
            if (ch != 0) {
                // Alt with a character: ESC first, as a terminal sends it.
                const bool alt = (k.dwControlKeyState & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0 &&
                                 (k.dwControlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) == 0;
                if (alt && ch != 0x1b) pending_.push_back(0x1b);
                // Backspace as the DEL byte a terminal sends.
                pending_.push_back(k.wVirtualKeyCode == VK_BACK && ch == 0x08 ? 0x7f : ch);
                continue;
            }
            const std::string seq = key_sequence(k);
            if (seq.empty()) continue;
            // A high surrogate waits for its partner; anything else goes
            // out in order.
            if (!pending_.empty() && is_high_surrogate(pending_.back())) continue;
            flush_wide();
            bytes += seq;
        }
    }
    if (!(pending_.empty() || is_high_surrogate(pending_.back()))) flush_wide();
    return out;
}

Result<void> write_terminal(int fd, std::string_view bytes) {
    if (!write_handle(handle_of(fd), bytes)) return make_error(error_text(::GetLastError()));
    return {};
}

void write_terminal_now(int fd, std::string_view bytes) { (void)write_handle(handle_of(fd), bytes); }

void hold_other_output() {
    if (g_output_owner.load() == ::GetCurrentThreadId()) return;
    g_output_mu.lock();  // never unlocked: the process ends with it held
    g_output_owner.store(::GetCurrentThreadId());
}

std::optional<TerminalSize> terminal_size(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handle_of(fd), &info)) return std::nullopt;
    const int w = info.srWindow.Right - info.srWindow.Left + 1;
    const int h = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (w <= 0 || h <= 0) return std::nullopt;
    return TerminalSize{static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
}

}  // namespace tovik::platform
