// The terminal through termios, poll(2) and read(2).
#include "platform/terminal_io.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/io.h"

namespace tovik::platform {
namespace {

// The modes restore_raw_mode_now puts back. Written before the flag that
// makes them count, read only through that flag.
struct Emergency {
    std::atomic<bool> active{false};
    int fd = -1;
    termios saved{};
};
Emergency g_emergency;

// The largest piece one read takes.
constexpr std::size_t kReadChunk = 65536;

}  // namespace

struct RawMode::Saved {
    int fd = -1;
    termios t{};
};

// Leaves the terminal as it was on failure. The saved modes exist twice, in the object for
// restore() and in g_emergency for handlers that cannot reach the object.
Result<std::unique_ptr<RawMode>> RawMode::enable(int fd, Options options) {
    auto saved = std::make_unique<Saved>();
    saved->fd = fd;
    if (::tcgetattr(fd, &saved->t) != 0) return make_error(std::string(std::strerror(errno)));
    termios raw = saved->t;
    // With ICRNL off Enter arrives as "\r" and not "\n"; with ISIG off (below) Ctrl+C arrives as
    // the byte 0x03 and raises no SIGINT.
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    if (!options.keep_output_processing) raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // A read blocks until at least one byte is there and has no timer of its own; the time limit
    // comes from poll in TerminalReader::read.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Filled in before the terminal changes, so a signal arriving right after tcsetattr already
    // finds modes to put back. The flag goes last because it vouches for the two fields above it.
    g_emergency.fd = fd;
    g_emergency.saved = saved->t;
    g_emergency.active.store(true);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        const int e = errno;
        g_emergency.active.store(false);
        return make_error(std::string(std::strerror(e)));
    }
    return std::unique_ptr<RawMode>(new RawMode(std::move(saved)));
}

RawMode::RawMode(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}

RawMode::~RawMode() { restore(); }

Result<void> RawMode::put_back(const Saved& saved) {
    g_emergency.active.store(false);
    if (::tcsetattr(saved.fd, TCSANOW, &saved.t) != 0) return make_error(std::string(std::strerror(errno)));
    return {};
}

void restore_raw_mode_now() {
    // The exchange lets one caller through per enable; later calls, or one after put_back, see
    // false and leave the terminal alone.
    if (g_emergency.active.exchange(false)) ::tcsetattr(g_emergency.fd, TCSANOW, &g_emergency.saved);
}

TerminalReader::Read TerminalReader::read(std::chrono::milliseconds limit) {
    Read out;
    pollfd pfd{fd_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(limit.count()));
    if (r < 0) {
        // A signal ends the wait early and is reported as Nothing, the default status, so the
        // caller gets control back before the limit.
        if (errno == EINTR) return out;
        out.status = Status::Failed;
        out.error = std::string(std::strerror(errno));
        return out;
    }
    if (r == 0) return out;
    if (pfd.revents & POLLNVAL) {
        out.status = Status::Failed;
        out.error = std::string(std::strerror(EBADF));
        return out;
    }
    // A hang-up still goes on to read: input that came before it is delivered as Bytes first, and
    // a later call reports Closed.
    if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR))) return out;
    char buf[kReadChunk];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
        out.status = Status::Bytes;
        out.bytes.assign(buf, static_cast<std::size_t>(n));
        return out;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return out;
    // n == 0 is tested first because errno means nothing after a successful read. EIO counts as a
    // terminal that is gone, not as a failure.
    if (n == 0 || errno == EIO) {
        out.status = Status::Closed;
        return out;
    }
    out.status = Status::Failed;
    out.error = std::string(std::strerror(errno));
    return out;
}

Result<void> write_terminal(int fd, std::string_view bytes) {
    // write_all gives 0 on success and otherwise an errno value, of which EIO is worded as "write
    // zero".
    if (const int e = write_all(fd, bytes)) return make_error(e == EIO ? std::string("write zero") : std::string(std::strerror(e)));
    return {};
}

void write_terminal_now(int fd, std::string_view bytes) { (void)write_all(fd, bytes); }

void hold_other_output() {}

std::optional<TerminalSize> terminal_size(int fd) {
    winsize ws{};
    // A pipe or file fails the ioctl; a terminal whose size was never set can report 0 columns or
    // rows, which would be useless for layout.
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
    return TerminalSize{ws.ws_col, ws.ws_row};
}

}  // namespace tovik::platform
