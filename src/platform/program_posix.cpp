#include "platform/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/exit_cleanup.h"
#include "platform/spawn_posix.h"

extern char** environ;

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

std::string_view env_name(std::string_view entry) {
    size_t eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The inherited environment with `extra` laid over it.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& x : extra)
            if (env_name(x) == env_name(entry)) replaced = true;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& x : extra) env.push_back(x);
    return env;
}

void read_all(int fd, std::string& sink) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            sink.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return;
        } else if (errno != EINTR) {
            return;
        }
    }
}

// The keeper's answer to its parent's death: its whole group goes, the
// program and whatever the program started.
void end_keepers_group(int) { ::kill(0, SIGKILL); }

// The keeper, a forked copy of this process between it and the program:
// it leads a session and process group of its own, in which it starts the
// program, and ends the whole group when the thread that started it dies,
// even by kill -9 (the parent-death signal). It outlives the program by
// nothing: it exits with the program's status. Between the fork and its
// end it makes only async-signal-safe calls (posix_spawn among them, with
// everything prepared by the parent).
[[noreturn]] void run_keeper(pid_t parent, const char* program, const posix_spawn_file_actions_t* actions,
                             const posix_spawnattr_t* attributes, char* const* argv, char* const* envp) {
    ::setsid();
    // This process's handlers (its exit clean-up's) are not the keeper's.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
    struct sigaction sa {};
    sa.sa_handler = end_keepers_group;
    ::sigaction(SIGTERM, &sa, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program, actions, attributes, argv, envp);
    // None of this process's descriptors stays open in the keeper: the
    // capture pipe's end, above all, is the program's alone.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0)
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (rc != 0) ::_exit(127);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        // Ended by a signal: the keeper ends by the same one.
        ::sigaction(WTERMSIG(status), &dfl, nullptr);
        ::kill(::getpid(), WTERMSIG(status));
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace

Result<ProgramOutcome> run_program(const fs::path& exe, const std::vector<std::string>& args,
                                   const ProgramOptions& options) {
    if (!exe.is_absolute()) return make_error(std::strerror(ENOENT));
    if (exit_begun()) return make_error("the process is ending");
    // posix_spawn reports a bad working folder only as the child's failure.
    struct stat st {};
    if (::stat(options.cwd.c_str(), &st) != 0) return make_error(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return make_error(std::strerror(ENOTDIR));
    // Nor does the keeper's start tell of a program that cannot run.
    if (::access(exe.c_str(), X_OK) != 0) return make_error(std::strerror(errno));

    int out[2] = {-1, -1};
    if (options.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) return make_error(std::strerror(errno));

    SpawnSetup setup;
    setup.null(STDIN_FILENO);
    if (options.capture_stdout) setup.give(out[1], STDOUT_FILENO);
    else setup.null(STDOUT_FILENO);
    // Sockets, pipes and files this process holds stay ours. The keeper's
    // session (below) has no controlling terminal to prompt on.
    setup.null(STDERR_FILENO).folder(options.cwd.c_str());

    std::vector<std::string> env = child_environment(options.extra_env);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = exe.string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> arg_copy = args;
    for (auto& a : arg_copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The program runs under a keeper (run_keeper), which ends the
    // program's whole group with this thread even when this process is
    // killed; the keeper's id and group are what this process waits for
    // and ends at exit.
    const posix_spawn_file_actions_t* actions = setup.actions();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) run_keeper(parent, program.c_str(), actions, setup.attributes(), argv.data(), envp.data());
    const int fork_error = errno;
    if (options.capture_stdout) ::close(out[1]);
    if (pid < 0) {
        if (options.capture_stdout) ::close(out[0]);
        return make_error(std::strerror(fork_error));
    }

    // A child that never ends does not outlive this process: at its exit
    // the child's group is killed and the child reaped.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
    if (pidfd >= 0) end_child_at_exit(pidfd, pid);
    ProgramOutcome outcome;
    if (options.capture_stdout) {
        read_all(out[0], outcome.out);
        ::close(out[0]);
    }
    // Waited for without reaping first: until it is off the list, its id
    // stays its own.
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) {
        forget_child_at_exit(pidfd);
        ::close(pidfd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

std::optional<fs::path> find_on_search_path(std::string_view name, std::string_view search_path) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    size_t start = 0;
    while (start <= search_path.size()) {
        size_t end = search_path.find(':', start);
        if (end == std::string_view::npos) end = search_path.size();
        std::string_view dir = search_path.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir.front() != '/') continue;
        fs::path candidate = fs::path(std::string(dir)) / std::string(name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::access(candidate.c_str(), X_OK) != 0) continue;
        return candidate;
    }
    return std::nullopt;
}

std::string search_path_value() {
    const char* v = std::getenv("PATH");
    return v == nullptr ? std::string() : std::string(v);
}

bool is_running_executable(const fs::path& path) {
    struct stat self {}, other {};
    if (::stat("/proc/self/exe", &self) != 0) return false;
    if (::stat(path.c_str(), &other) != 0) return false;
    return self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

bool running_as_administrator() { return ::geteuid() == 0; }

}  // namespace tovik::platform
