// The terminal on a Windows console: console modes in place of termios,
// virtual-terminal sequences for the output (the console interprets them
// once asked to), key records turned into the byte sequences a terminal
// would send, so that the same decoder reads them. The window's close, a
// Ctrl+Break and a crash put the console back.
#include "termkit/terminal.h"

#include <windows.h>
#include <io.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/win32_text.h"

namespace tovik::termkit {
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

HANDLE handle_of(int fd) {
    if (fd == 0) return ::GetStdHandle(STD_INPUT_HANDLE);
    if (fd == 1) return ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (fd == 2) return ::GetStdHandle(STD_ERROR_HANDLE);
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

using platform::win32::error_text;
using platform::win32::widen;

// What the handlers need to put the console back. Written before the flags
// that make it count, read only through those flags.
struct Emergency {
    std::atomic<bool> raw_active{false};
    HANDLE in = nullptr, out = nullptr;
    DWORD in_mode = 0, out_mode = 0;
    bool out_mode_saved = false;
    std::atomic<bool> screen_active{false};
    int out_fd = 1;
    std::atomic<bool> has_cleanup{false};
    wchar_t cleanup[4096] = {};
};
Emergency g_emergency;

constexpr char kRestoreBytes[] =
    "\x1b[?2004l"   // bracketed paste off
    "\x1b[0m"       // plain style
    "\x1b[?7h"      // line wrap on
    "\x1b[?1049l"   // main screen
    "\x1b[?25h";    // cursor shown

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

void restore_modes() {
    if (!g_emergency.raw_active.exchange(false)) return;
    ::SetConsoleMode(g_emergency.in, g_emergency.in_mode);
    if (g_emergency.out_mode_saved) ::SetConsoleMode(g_emergency.out, g_emergency.out_mode);
}

BOOL WINAPI on_console_event(DWORD event) {
    emergency_restore();
    // The system's own handling follows: the process ends.
    (void)event;
    return FALSE;
}

LONG WINAPI on_crash(EXCEPTION_POINTERS*) {
    emergency_restore();
    return EXCEPTION_CONTINUE_SEARCH;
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

}  // namespace

struct RawMode::Saved {
    HANDLE in = nullptr, out = nullptr;
    DWORD in_mode = 0, out_mode = 0;
    bool out_saved = false;
};

RawMode::RawMode(int fd, std::unique_ptr<Saved> saved) : fd_(fd), saved_(std::move(saved)) {}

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
    g_emergency.raw_active.store(true);

    // Every key as it comes: no line editing, no echo, Ctrl+C as a key.
    DWORD raw = saved->in_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    raw |= ENABLE_WINDOW_INPUT;
    // Keys as terminal sequences where the console offers it; the key
    // records are translated otherwise.
    if (!::SetConsoleMode(saved->in, raw | ENABLE_VIRTUAL_TERMINAL_INPUT) && !::SetConsoleMode(saved->in, raw)) {
        const DWORD e = ::GetLastError();
        g_emergency.raw_active.store(false);
        return make_error(error_text(e));
    }
    if (saved->out_saved) {
        DWORD out = saved->out_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
        // A line feed alone moves down without a carriage return, as with
        // output processing off on a terminal.
        if (!options.keep_output_processing) out |= DISABLE_NEWLINE_AUTO_RETURN;
        if (!::SetConsoleMode(saved->out, out)) ::SetConsoleMode(saved->out, out & ~DISABLE_NEWLINE_AUTO_RETURN);
    }
    return std::unique_ptr<RawMode>(new RawMode(fd, std::move(saved)));
}

RawMode::~RawMode() { restore(); }

Result<void> RawMode::restore() {
    if (!active_) return {};
    active_ = false;
    g_emergency.raw_active.store(false);
    if (saved_->out_saved) ::SetConsoleMode(saved_->out, saved_->out_mode);
    if (!::SetConsoleMode(saved_->in, saved_->in_mode)) return make_error(error_text(::GetLastError()));
    return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
    if (!write_handle(handle_of(fd), bytes)) return make_error(error_text(::GetLastError()));
    return {};
}

std::optional<Size> terminal_size(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handle_of(fd), &info)) return std::nullopt;
    const int w = info.srWindow.Right - info.srWindow.Left + 1;
    const int h = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (w <= 0 || h <= 0) return std::nullopt;
    return Size{static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
}

InputReader::InputReader(int fd, std::chrono::milliseconds esc_delay) : fd_(fd), esc_delay_(esc_delay) {}

InputReader::Polled InputReader::poll(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    const HANDLE in = handle_of(fd_);
    Polled out;
    std::wstring pending;  // UTF-16 of the records read, a pair kept whole
    for (;;) {
        if (auto ev = decoder_.next(false)) {
            out.status = Status::Event;
            out.event = std::move(*ev);
            return out;
        }
        auto now = clock::now();
        auto wait_until = deadline;
        if (decoder_.has_partial() && !decoder_.in_paste()) {
            auto flush_at = last_byte_ + esc_delay_;
            if (now >= flush_at) {
                if (auto ev = decoder_.next(true)) {
                    out.status = Status::Event;
                    out.event = std::move(*ev);
                    return out;
                }
                continue;
            }
            wait_until = std::min(wait_until, flush_at);
        }
        if (now >= deadline) {
            out.status = Status::Timeout;
            return out;
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait_until - now).count();
        const DWORD r = ::WaitForSingleObject(in, static_cast<DWORD>(ms));
        if (r == WAIT_TIMEOUT) continue;
        if (r != WAIT_OBJECT_0) {
            out.status = Status::Failed;
            out.error = error_text(::GetLastError());
            return out;
        }
        INPUT_RECORD records[128];
        DWORD got = 0;
        if (!::ReadConsoleInputW(in, records, 128, &got)) {
            const DWORD e = ::GetLastError();
            out.status = (e == ERROR_BROKEN_PIPE || e == ERROR_INVALID_HANDLE) ? Status::Closed : Status::Failed;
            out.error = error_text(e);
            return out;
        }
        std::string bytes;
        auto flush_wide = [&] {
            if (pending.empty()) return;
            bytes += platform::win32::narrow(pending);
            pending.clear();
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
                    if (alt && ch != 0x1b) pending.push_back(0x1b);
                    // Backspace as the DEL byte a terminal sends.
                    pending.push_back(k.wVirtualKeyCode == VK_BACK && ch == 0x08 ? 0x7f : ch);
                    continue;
                }
                const std::string seq = key_sequence(k);
                if (seq.empty()) continue;
                // A high surrogate waits for its partner; anything else
                // goes out in order.
                if (!pending.empty() && pending.back() >= 0xD800 && pending.back() <= 0xDBFF) continue;
                flush_wide();
                bytes += seq;
            }
        }
        if (!(pending.empty() || (pending.back() >= 0xD800 && pending.back() <= 0xDBFF))) flush_wide();
        if (!bytes.empty()) {
            decoder_.feed(bytes);
            last_byte_ = clock::now();
        }
    }
}

Terminal::Terminal(int in_fd, int out_fd, std::unique_ptr<RawMode> raw)
    : in_fd_(in_fd), out_fd_(out_fd), raw_(std::move(raw)), input_(in_fd) {}

Result<std::unique_ptr<Terminal>> Terminal::open(int in_fd, int out_fd) {
    auto raw = RawMode::enable(in_fd);
    if (!raw) return make_error(raw.error());
    g_emergency.out_fd = out_fd;
    g_emergency.screen_active.store(true);
    if (auto r = write_all(out_fd, seq::kEnterAlternateScreen); !r) {
        g_emergency.screen_active.store(false);
        (*raw)->restore();
        return make_error(r.error());
    }
    (void)write_all(out_fd, seq::kEnableBracketedPaste);
    std::string setup;
    setup += seq::kHideCursor;
    setup += seq::kAutowrapOff;
    setup += "\x1b[0m\x1b[2J";
    if (auto r = write_all(out_fd, setup); !r) {
        if (g_emergency.screen_active.exchange(false))
            write_handle(handle_of(out_fd), std::string_view(kRestoreBytes, sizeof kRestoreBytes - 1));
        (*raw)->restore();
        return make_error(r.error());
    }
    return std::unique_ptr<Terminal>(new Terminal(in_fd, out_fd, std::move(*raw)));
}

Terminal::~Terminal() { restore(); }

void Terminal::restore() {
    if (restored_) return;
    restored_ = true;
    if (g_emergency.screen_active.exchange(false))
        write_handle(handle_of(out_fd_), std::string_view(kRestoreBytes, sizeof kRestoreBytes - 1));
    if (raw_) (void)raw_->restore();
}

Size Terminal::size() const {
    if (auto s = terminal_size(out_fd_)) return *s;
    if (auto s = terminal_size(in_fd_)) return *s;
    return Size{80, 24};
}

Buffer Terminal::new_frame() const {
    Size s = size();
    return Buffer(s.width, s.height);
}

Result<void> Terminal::draw(const Buffer& frame, std::optional<Position> cursor) {
    std::string bytes = writer_.frame(frame, cursor);
    auto r = write_all(out_fd_, bytes);
    if (!r) writer_.invalidate();
    return r;
}

void install_exit_signal_handlers() {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    ::SetUnhandledExceptionFilter(on_crash);
}

void set_exit_cleanup_file(const std::string& path) {
    g_emergency.has_cleanup.store(false);
    const std::wstring wide = widen(path);
    if (wide.empty() || wide.size() >= sizeof g_emergency.cleanup / sizeof(wchar_t)) return;
    std::memcpy(g_emergency.cleanup, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    g_emergency.has_cleanup.store(true);
}

void emergency_restore() {
    if (g_emergency.screen_active.exchange(false))
        write_handle(handle_of(g_emergency.out_fd), std::string_view(kRestoreBytes, sizeof kRestoreBytes - 1));
    restore_modes();
    if (g_emergency.has_cleanup.exchange(false)) ::DeleteFileW(g_emergency.cleanup);
}

void hold_other_output() {
    if (g_output_owner.load() == ::GetCurrentThreadId()) return;
    g_output_mu.lock();  // never unlocked: the process ends with it held
    g_output_owner.store(::GetCurrentThreadId());
}

}  // namespace tovik::termkit
