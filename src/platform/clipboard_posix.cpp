/*
 * Fetches the clipboard image by running the session's clipboard tool and collecting its standard
 * output through a pipe. One deadline covers both reading the output and waiting for the tool to
 * exit. Bytes gathered so far are dropped unless the tool exits with code 0, so a caller does not
 * get part of an image from a failed run.
 */
#include "platform/clipboard.h"

#include "platform/program.h"
#include "platform/spawn_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

extern char** environ;

namespace tovik::platform {
namespace {

// An empty variable counts as unset.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// Collects the killed child so that it does not stay behind as a zombie; a wait interrupted by a
// signal is repeated.
void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

ClipboardImage read_clipboard_png(std::chrono::milliseconds limit) {
    ClipboardImage out;
    std::vector<std::string> args;
    // Wayland is tested first because a Wayland session with XWayland usually sets DISPLAY too.
    if (env("WAYLAND_DISPLAY")) {
        out.tool = "wl-paste";
        args = {"wl-paste", "--no-newline", "--type", "image/png"};
    } else if (env("DISPLAY")) {
        out.tool = "xclip";
        args = {"xclip", "-selection", "clipboard", "-t", "image/png", "-o"};
    } else {
        out.status = ClipboardImage::Status::NoSession;
        return out;
    }
    // Absolute PATH entries only: the working folder may be anyone's
    // repository.
    auto program = find_on_search_path(out.tool, search_path_value());
    if (!program) {
        out.status = ClipboardImage::Status::StartFailed;
        out.error = std::strerror(ENOENT);
        return out;
    }

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        out.status = ClipboardImage::Status::StartFailed;
        out.error = std::strerror(errno);
        return out;
    }
    SpawnSetup setup;
    setup.null(STDIN_FILENO).give(pipefd[1], STDOUT_FILENO).null(STDERR_FILENO);
    setup.default_signal(SIGHUP).default_signal(SIGTERM).group();
    std::vector<char*> argv;
    // The pointers refer into args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
    ::close(pipefd[1]);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (rc != 0) {
        ::close(pipefd[0]);
        out.status = ClipboardImage::Status::StartFailed;
        out.error = std::strerror(rc);
        return out;
    }

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    bool timed_out = false;
    char buf[65536];
    for (;;) {
        // Recomputed every round, so interruptions and slow output do not extend the limit.
        // Rounding up turns a remaining 0.4 ms into 1; rounding down would give 0 and report a
        // timeout early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{pipefd[0], POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Back to the top, where the deadline check decides.
        if (r == 0) continue;
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n > 0) {
            out.bytes.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;  // end of output
    }
    ::close(pipefd[0]);
    if (timed_out) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(pid);
        out.status = ClipboardImage::Status::TimedOut;
        out.bytes.clear();
        return out;
    }
    // The output has ended; the tool should end right after it.
    int status = 0;
    // A tool can close its output and keep running, so the exit is polled without blocking, under
    // the same deadline.
    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            reap(pid);
            out.status = ClipboardImage::Status::TimedOut;
            out.bytes.clear();
            return out;
        }
        ::usleep(2000);
    }
    // Death by a signal is treated like a non-zero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        out.status = ClipboardImage::Status::NoImage;
        out.bytes.clear();
        return out;
    }
    out.status = ClipboardImage::Status::Done;
    return out;
}

}  // namespace tovik::platform
