/*
 * Reads input events against a deadline and owns the full-screen state of the terminal from open
 * to restore. Bytes pass from the source into the decoder, and the time of the last byte decides
 * when an unfinished escape sequence is given out as keys. The normal restore and the emergency
 * path share one global flag; whichever swaps it to false first writes the restore bytes, so they
 * go out once. That global holds a single output descriptor, which allows for one open Terminal at
 * a time.
 */
#include "termkit/terminal.h"

#include <algorithm>
#include <atomic>

#include "platform/exit_cleanup.h"

namespace tovik::termkit {
namespace {

// What the emergency path needs to put the screen back. Written before the
// flag that makes it count, read only through that flag.
struct Emergency {
    std::atomic<bool> screen_active{false};
    int out_fd = 1;
};
Emergency g_emergency;

// A constant, so the emergency path has the whole text ready without building a string.
constexpr std::string_view kRestoreBytes =
    "\x1b[?1006l"   // SGR mouse reports off
    "\x1b[?1000l"   // mouse reports off
    "\x1b[?2004l"   // bracketed paste off
    "\x1b[0m"       // plain style
    "\x1b[?7h"      // line wrap on
    "\x1b[?1049l"   // main screen
    "\x1b[?25h";    // cursor shown

}  // namespace

InputReader::InputReader(int fd, std::chrono::milliseconds esc_delay) : source_(fd), esc_delay_(esc_delay) {}

InputReader::Polled InputReader::poll(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    using Read = platform::TerminalReader::Status;
    // The deadline is fixed once, so bytes that complete no event do not extend the wait. With a
    // timeout of zero the loop returns before it reads the source, and only bytes fed earlier can
    // give an event.
    const auto deadline = clock::now() + timeout;
    Polled out;
    for (;;) {
        // One read can bring several events. Each call returns one and leaves the others in the
        // decoder, so it is asked before any waiting.
        if (auto ev = decoder_.next(false)) {
            out.status = Status::Event;
            out.event = std::move(*ev);
            return out;
        }
        auto now = clock::now();
        auto wait_until = deadline;
        // A paste is left out because next(true) gives nothing inside one, and the continue below
        // would then spin without reading.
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
            // With an Esc at 0 ms and a delay of 40 ms, a poll of 1000 ms wakes at 40 to flush it.
            // A poll of 10 ms times out first, and a later call flushes it, since last_byte_
            // outlives the call.
            wait_until = std::min(wait_until, flush_at);
        }
        if (now >= deadline) {
            out.status = Status::Timeout;
            return out;
        }
        // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would ask for waits of zero
        // until the time had passed.
        auto got = source_.read(std::chrono::ceil<std::chrono::milliseconds>(wait_until - now));
        switch (got.status) {
        case Read::Nothing: continue;
        case Read::Bytes:
            if (!got.bytes.empty()) {
                decoder_.feed(got.bytes);
                last_byte_ = clock::now();
            }
            continue;
        case Read::Closed: out.status = Status::Closed; return out;
        case Read::Failed:
            out.status = Status::Failed;
            out.error = std::move(got.error);
            return out;
        }
    }
}

Terminal::Terminal(int in_fd, int out_fd, std::unique_ptr<RawMode> raw)
    : in_fd_(in_fd), out_fd_(out_fd), raw_(std::move(raw)), input_(in_fd) {}

Result<std::unique_ptr<Terminal>> Terminal::open(int in_fd, int out_fd) {
    auto raw = RawMode::enable(in_fd);
    if (!raw) return make_error(raw.error());
    // The descriptor goes in before the flag, and the flag is set before the first byte is
    // written, so a signal in between already finds what it needs to leave the alternate screen.
    g_emergency.out_fd = out_fd;
    g_emergency.screen_active.store(true);
    if (auto r = platform::write_terminal(out_fd, seq::kEnterAlternateScreen); !r) {
        g_emergency.screen_active.store(false);
        (*raw)->restore();
        return make_error(r.error());
    }
    (void)platform::write_terminal(out_fd, seq::kEnableBracketedPaste);
    std::string setup;
    setup += seq::kHideCursor;
    setup += seq::kAutowrapOff;
    // The wheel as mouse reports, not as the arrow keys some terminals make
    // of it on the alternate screen.
    setup += seq::kEnableMouse;
    setup += "\x1b[0m\x1b[2J";
    if (auto r = platform::write_terminal(out_fd, setup); !r) {
        // The alternate screen is on by now, so the bytes must be undone unless a signal path has
        // already claimed the flag.
        if (g_emergency.screen_active.exchange(false)) platform::write_terminal_now(out_fd, kRestoreBytes);
        (*raw)->restore();
        return make_error(r.error());
    }
    return std::unique_ptr<Terminal>(new Terminal(in_fd, out_fd, std::move(*raw)));
}

Terminal::~Terminal() { restore(); }

void Terminal::restore() {
    if (restored_) return;
    restored_ = true;
    if (g_emergency.screen_active.exchange(false)) platform::write_terminal_now(out_fd_, kRestoreBytes);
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
    auto r = platform::write_terminal(out_fd_, bytes);
    // A failed write may have reached the screen in part, so the next frame cannot be drawn as a
    // difference from this one.
    if (!r) writer_.invalidate();
    return r;
}

void install_exit_signal_handlers() { platform::restore_at_exit(emergency_restore); }

void emergency_restore() {
    // Works from the globals alone, as the caller may have no Terminal at hand. The screen goes
    // back before the terminal modes.
    if (g_emergency.screen_active.exchange(false)) platform::write_terminal_now(g_emergency.out_fd, kRestoreBytes);
    platform::restore_raw_mode_now();
}

}  // namespace tovik::termkit
