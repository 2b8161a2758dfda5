/*
 * Runs a command line through /bin/sh and collects both output streams in one poll loop. The order
 * matters: the parent's write ends close right after the spawn, the pipes are read to their end,
 * and only then is the child reaped.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/spawn_posix.h"

extern char** environ;

namespace tovik::platform {

Result<CommandOutput> run_shell_command(const std::string& command, const std::string& cwd) {
    // posix_spawn reports a bad working folder only as the child's failure,
    // so check it first to give the caller the system's own text.
    struct stat st {};
    if (::stat(cwd.c_str(), &st) != 0) return make_error(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return make_error(std::strerror(ENOTDIR));

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return make_error(std::strerror(errno));
    if (pipe2(err, O_CLOEXEC) != 0) {
        // close may overwrite errno, so the reason is saved first.
        int e = errno;
        close(out[0]);
        close(out[1]);
        return make_error(std::strerror(e));
    }
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    int rc = 0;
    {
        SpawnSetup setup;
        setup.null(STDIN_FILENO).give(out[1], STDOUT_FILENO).give(err[1], STDERR_FILENO).folder(cwd.c_str()).group();
        rc = posix_spawn(&pid, "/bin/sh", setup.actions(), setup.attributes(), const_cast<char**>(argv), environ);
    }
    // An open write end in this process would keep the pipes from ever reporting their end.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        // posix_spawn returns its error number instead of setting errno.
        return make_error(std::strerror(rc));
    }

    CommandOutput result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up sets revents without POLLIN, so any event leads to a read, which then
            // returns 0 at the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other stream can go on alone.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
    return result;
}

}  // namespace tovik::platform
