/*
 * Implements raw mode, timed input and the full-screen terminal on termios, poll and signals.
 * RawMode and Terminal each record in one global what undoing their changes takes, then raise a
 * flag; a normal restore clears the flag and a signal handler consumes it. Input waits on the
 * terminal and, if there is one, a wake descriptor, with the decoder's pending Esc shortening the
 * wait. Exit signals run the emergency path first and are then raised again under the action that
 * was installed before.
 */
#include "termkit/terminal.h"
#include "platform/io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tovik::termkit {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// What the signal handlers need to put the terminal back. Written before
// the flags that make it count, read only through those flags.
struct Emergency {
    std::atomic<bool> raw_active{false};
    int raw_fd = -1;
    // A copy of the settings, so that the handler does not have to reach into a RawMode object
    // that may be half built or gone.
    termios saved{};
    std::atomic<bool> screen_active{false};
    int out_fd = 1;
    std::atomic<bool> has_cleanup{false};
    // A fixed array, because a signal handler must not allocate. It takes a path of up to 4095
    // bytes and its NUL.
    char cleanup[4096] = {};
};
Emergency g_emergency;

// An array rather than a pointer, so that sizeof gives the length; callers subtract 1 for the
// closing NUL.
constexpr char kRestoreBytes[] =
    "\x1b[?2004l"   // bracketed paste off
    "\x1b[0m"       // plain style
    "\x1b[?7h"      // line wrap on
    "\x1b[?1049l"   // main screen
    "\x1b[?25h";    // cursor shown

// Uses write alone, which a signal handler may call. It goes on after a partial write or an
// interruption and gives up silently on any other error, as there is nobody to report to.
void write_raw(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

constexpr int kExitSignals[] = {SIGHUP, SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Runs parallel to kExitSignals: entry i is the action that signal i had before the handlers were
// installed.
struct sigaction g_old_actions[sizeof kExitSignals / sizeof kExitSignals[0]];

// The signal stays blocked while its handler runs, so the raise at the end takes effect only on
// return, and by then the earlier action is back in place.
void on_exit_signal(int sig) {
    int saved_errno = errno;
    emergency_restore();
    for (size_t i = 0; i < sizeof kExitSignals / sizeof kExitSignals[0]; ++i) {
        if (kExitSignals[i] != sig) continue;
        // An ignored SIGHUP, as under nohup, is turned into the default action below. Left
        // ignored, the raise would do nothing and the program would run on with its terminal
        // already given back.
        struct sigaction old = g_old_actions[i];
        // A handler that was there before (a sanitizer's) gets the signal
        // next; otherwise the default action ends the process.
        if (old.sa_handler == SIG_IGN && (sig == SIGHUP || sig == SIGTERM || sig == SIGQUIT || sig == SIGINT))
            old.sa_handler = SIG_DFL;
        ::sigaction(sig, &old, nullptr);
    }
    // If the earlier action lets the program go on, the interrupted code must find its own errno.
    errno = saved_errno;
    ::raise(sig);
}

}  // namespace

struct RawMode::Saved {
    termios t{};
};

RawMode::RawMode(int fd, std::unique_ptr<Saved> saved) : fd_(fd), saved_(std::move(saved)) {}

Result<std::unique_ptr<RawMode>> RawMode::enable(int fd, Options options) {
    auto saved = std::make_unique<Saved>();
    // Fails when the descriptor is not a terminal, before anything has been changed.
    if (::tcgetattr(fd, &saved->t) != 0) return make_error(errno_text(errno));
    termios raw = saved->t;
    // With ICRNL off, Enter arrives as a carriage return and stays distinct from Ctrl+J, the line
    // feed. IXON off lets Ctrl+S and Ctrl+Q through as keys.
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    if (!options.keep_output_processing) raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Without ISIG, Ctrl+C arrives as the byte 3 and raises no SIGINT; without ICANON, bytes come
    // at once and not line by line.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // A read returns as soon as one byte is there, with no timer of its own; InputReader::poll
    // does the timing.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // The settings are stored before the flag, and the flag is raised before the mode changes. A
    // signal in between then restores settings that are still in force, which does no harm.
    g_emergency.raw_fd = fd;
    g_emergency.saved = saved->t;
    g_emergency.raw_active.store(true);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        int e = errno;
        g_emergency.raw_active.store(false);
        return make_error(errno_text(e));
    }
    return std::unique_ptr<RawMode>(new RawMode(fd, std::move(saved)));
}

RawMode::~RawMode() { restore(); }

Result<void> RawMode::restore() {
    if (!active_) return {};
    // Cleared before the attempt, so a failed restore is not tried again by the destructor.
    active_ = false;
    g_emergency.raw_active.store(false);
    if (::tcsetattr(fd_, TCSANOW, &saved_->t) != 0) return make_error(errno_text(errno));
    return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
    // The result is 0 or an errno value; EIO is given a fixed text in place of the system's.
    if (const int e = platform::write_all(fd, bytes)) return make_error(e == EIO ? std::string("write zero") : errno_text(e));
    return {};
}

std::optional<Size> terminal_size(int fd) {
    winsize ws{};
    // The call can succeed and still report 0 by 0, which Terminal::size checks for.
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    return Size{ws.ws_col, ws.ws_row};
}

InputReader::InputReader(int fd, std::chrono::milliseconds esc_delay) : fd_(fd), esc_delay_(esc_delay) {}

InputReader::Polled InputReader::poll(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    Polled out;
    char buf[65536];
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
            // An Esc that is overdue is given out before the deadline is looked at, so it wins
            // over a Timeout.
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
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait_until - now).count();
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int r = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, static_cast<int>(ms));
        if (r < 0) {
            // The wait is worked out again from the fixed deadline, so repeated signals do not
            // lengthen it.
            if (errno == EINTR) continue;
            out.status = Status::Failed;
            out.error = errno_text(errno);
            return out;
        }
        if (r == 0) continue;
        // Looked at before the input, so a wake-up wins when both are ready, and the keys stay
        // unread for the next call. The caller sees it as a Timeout. Nothing is read from wake_fd_
        // here, so it stays ready until it is drained elsewhere.
        if (wake_fd_ >= 0 && fds[1].revents != 0) {
            out.status = Status::Timeout;
            return out;
        }
        // A closed descriptor makes poll return at once every time, so without this exit the loop
        // would spin.
        if (fds[0].revents & POLLNVAL) {
            out.status = Status::Failed;
            out.error = errno_text(EBADF);
            return out;
        }
        // A hang-up or error also leads to a read: bytes still queued are delivered first, and the
        // read's own result then tells Closed from Failed.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                decoder_.feed(std::string_view(buf, static_cast<size_t>(n)));
                last_byte_ = clock::now();
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Reading a terminal that has hung up can give EIO in place of end of input, so both
            // count as Closed.
            if (n == 0 || errno == EIO) {
                out.status = Status::Closed;
                return out;
            }
            out.status = Status::Failed;
            out.error = errno_text(errno);
            return out;
        }
    }
}

Terminal::Terminal(int in_fd, int out_fd, std::unique_ptr<RawMode> raw)
    : in_fd_(in_fd), out_fd_(out_fd), raw_(std::move(raw)), input_(in_fd) {}

Result<std::unique_ptr<Terminal>> Terminal::open(int in_fd, int out_fd) {
    auto raw = RawMode::enable(in_fd);
    if (!raw) return make_error(raw.error());
    g_emergency.out_fd = out_fd;
    // Raised before the switch is written, so that a signal during the write still leaves the
    // alternate screen.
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
        if (g_emergency.screen_active.exchange(false)) write_raw(out_fd, kRestoreBytes, sizeof kRestoreBytes - 1);
        (*raw)->restore();
        return make_error(r.error());
    }
    return std::unique_ptr<Terminal>(new Terminal(in_fd, out_fd, std::move(*raw)));
}

Terminal::~Terminal() { restore(); }

void Terminal::restore() {
    if (restored_) return;
    restored_ = true;
    // If the emergency path got here first, the flag is down and the bytes are not written over
    // whatever has been printed since.
    if (g_emergency.screen_active.exchange(false)) write_raw(out_fd_, kRestoreBytes, sizeof kRestoreBytes - 1);
    if (raw_) (void)raw_->restore();
}

Size Terminal::size() const {
    if (auto s = terminal_size(out_fd_)) {
        // A size of zero counts as unknown; it would otherwise give a frame with no cells. The
        // input descriptor is asked next, which helps when output is not a terminal.
        if (s->width > 0 && s->height > 0) return *s;
    }
    if (auto s = terminal_size(in_fd_)) {
        if (s->width > 0 && s->height > 0) return *s;
    }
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

// To be called once: a second call would save on_exit_signal as the earlier action, and its raise
// would then lead back to itself.
void install_exit_signal_handlers() {
    for (size_t i = 0; i < sizeof kExitSignals / sizeof kExitSignals[0]; ++i) {
        struct sigaction sa {};
        sa.sa_handler = on_exit_signal;
        sigemptyset(&sa.sa_mask);
        // No SA_NODEFER, which is what keeps a signal blocked during its own handler.
        sa.sa_flags = 0;
        ::sigaction(kExitSignals[i], &sa, &g_old_actions[i]);
    }
}

void set_exit_cleanup_file(const std::string& path) {
    // Lowered while the path is being replaced, so a signal never unlinks a half-copied name. An
    // empty path, or one of 4096 bytes or more, leaves the cleanup switched off.
    g_emergency.has_cleanup.store(false);
    if (path.empty() || path.size() >= sizeof g_emergency.cleanup) return;
    std::memcpy(g_emergency.cleanup, path.c_str(), path.size() + 1);
    g_emergency.has_cleanup.store(true);
}

// Each exchange lets its step run once, even if a second signal arrives in the middle. write,
// tcsetattr and unlink are all on the POSIX list of calls allowed in a signal handler.
void emergency_restore() {
    if (g_emergency.screen_active.exchange(false))
        write_raw(g_emergency.out_fd, kRestoreBytes, sizeof kRestoreBytes - 1);
    if (g_emergency.raw_active.exchange(false)) ::tcsetattr(g_emergency.raw_fd, TCSANOW, &g_emergency.saved);
    if (g_emergency.has_cleanup.exchange(false)) ::unlink(g_emergency.cleanup);
}

// Nothing to hold here: the writes in this file take no lock.
void hold_other_output() {}

}  // namespace tovik::termkit
