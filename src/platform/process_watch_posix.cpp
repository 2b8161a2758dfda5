// A pidfd (pidfd_open) of the watched process: it reads ready once that
// process has ended. Start times come from /proc/{pid}/stat.
#include "platform/process_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace tovik::platform {
namespace {

// The start time of a process in clock ticks after boot: field 22 of its
// stat line, counted after the command name's closing parenthesis (the
// name itself may hold spaces and parentheses).
std::optional<unsigned long long> start_ticks(const std::string& stat_path) {
    int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[2048];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    std::string line(buf, static_cast<size_t>(n));
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After ")": state is field 3, start time field 22.
    size_t pos = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        const size_t end = line.find(' ', pos);
        if (field == 22) {
            unsigned long long v = 0;
            if (std::sscanf(line.c_str() + pos, "%llu", &v) != 1) return std::nullopt;
            return v;
        }
        if (end == std::string::npos) return std::nullopt;
        pos = end;
    }
    return std::nullopt;
}

bool fd_ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

}  // namespace

struct ProcessWatch::Handle {
    int fd = -1;
    ~Handle() {
        if (fd >= 0) ::close(fd);
    }
};

ProcessWatch::ProcessWatch(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
ProcessWatch::ProcessWatch(ProcessWatch&&) noexcept = default;
ProcessWatch& ProcessWatch::operator=(ProcessWatch&&) noexcept = default;
ProcessWatch::~ProcessWatch() = default;

std::optional<ProcessWatch> ProcessWatch::open_elder(std::uint64_t pid) {
    if (pid == 0 || pid > 0x7fffffffu) return std::nullopt;
    // A pidfd is close-on-exec from the start.
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (fd < 0) return std::nullopt;
    auto h = std::make_unique<Handle>();
    h->fd = static_cast<int>(fd);
    const auto theirs = start_ticks("/proc/" + std::to_string(pid) + "/stat");
    const auto ours = start_ticks("/proc/self/stat");
    if (!theirs || !ours || *theirs > *ours) return std::nullopt;
    // The start time read belongs to the process the pidfd holds only if
    // that process still ran after the read.
    if (fd_ready(h->fd)) return std::nullopt;
    return ProcessWatch(std::move(h));
}

bool ProcessWatch::ended() const { return fd_ready(h_->fd); }

}  // namespace tovik::platform
