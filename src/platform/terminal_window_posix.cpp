#include "platform/terminal_window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/exit_cleanup.h"
#include "platform/paths.h"
#include "platform/program.h"
#include "platform/spawn_posix.h"

extern char** environ;

namespace tovik::platform {
namespace {

constexpr auto kClientWait = std::chrono::seconds(5);

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

bool executable_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A process ended with this one while held: registered by its pidfd, with
// the process group it leads where that goes too. It is taken off the list
// once, by whoever comes first: its holder letting go, or its waiter when
// it ended by itself, before that waiter reaps it (the group's id stays
// reserved until then).
class HeldProcess {
public:
    HeldProcess(int pidfd, pid_t group) : pidfd_(pidfd) { end_child_at_exit(pidfd_, group); }
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    ~HeldProcess() {
        let_go();
        ::close(pidfd_);
    }
    void let_go() {
        std::lock_guard lock(mu_);
        if (!held_) return;
        held_ = false;
        forget_child_at_exit(pidfd_);
    }

private:
    std::mutex mu_;
    int pidfd_;
    bool held_ = true;
};

// Holds `pid` (and its group when `group`); nothing when it is gone.
std::shared_ptr<HeldProcess> hold(pid_t pid, bool group) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
    if (fd < 0) return nullptr;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::make_shared<HeldProcess>(fd, group ? pid : 0);
}

// Whether the child has ended, without reaping it (`block`: waits for it).
bool ended_unreaped(pid_t pid, bool block) {
    siginfo_t info{};
    for (;;) {
        const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        if (rc == 0) return info.si_pid == pid;
        if (errno != EINTR) return true;  // not ours to wait for any more
    }
}

// The child is let go and reaped once it ends; its holder may still hold
// it until then.
void reap_when_ended(pid_t pid, std::shared_ptr<HeldProcess> held) {
    std::thread([pid, held = std::move(held)] {
        ended_unreaped(pid, true);
        if (held) held->let_go();
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Starts `program` in a session of its own with stdin on /dev/null,
// stdout and stderr on `out_fd` (or /dev/null when -1), and no other
// descriptor of ours.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int out_fd) {
    SpawnSetup setup;
    setup.null(STDIN_FILENO);
    if (out_fd >= 0) setup.give(out_fd, STDOUT_FILENO).give(out_fd, STDERR_FILENO);
    else setup.null(STDOUT_FILENO).null(STDERR_FILENO);
    setup.session();

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
    if (rc != 0) return make_error(program + ": " + std::strerror(rc));
    return pid;
}

std::string first_line(std::string s) {
    if (auto nl = s.find('\n'); nl != std::string::npos) s.erase(nl);
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// What a short client command printed, when it ended well.
struct ClientOutput {
    std::string text;
};

// Runs a short client command to its end, at most kClientWait. While it
// runs it is held with its process group: when this process ends during
// the launch (its input ended), the launcher and what it started end too.
Result<ClientOutput> run_client(const TerminalStart& s) {
    int pipe_fd[2];
    if (::pipe2(pipe_fd, O_CLOEXEC) != 0) return make_error(std::strerror(errno));
    auto pid = spawn(s.program, s.args, pipe_fd[1]);
    ::close(pipe_fd[1]);
    if (!pid) {
        ::close(pipe_fd[0]);
        return make_error(pid.error());
    }
    auto held = hold(*pid, true);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + kClientWait;
    bool open = true;
    bool ended = false;
    while (true) {
        if (ended_unreaped(*pid, false)) {
            ended = true;
            // What it wrote before it ended is still in the pipe. Read what
            // is there without waiting: a process it started (tmux's
            // server) may hold the pipe open.
            while (open && out.size() < 4096) {
                pollfd p{pipe_fd[0], POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) break;
                char buf[512];
                ssize_t r = ::read(pipe_fd[0], buf, sizeof buf);
                if (r <= 0) break;
                out.append(buf, static_cast<size_t>(r));
            }
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (open) {
            pollfd p{pipe_fd[0], POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 20)));
            if (n > 0) {
                char buf[512];
                ssize_t r = ::read(pipe_fd[0], buf, sizeof buf);
                if (r > 0 && out.size() < 4096) out.append(buf, static_cast<size_t>(r));
                if (r == 0) open = false;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::close(pipe_fd[0]);
    const std::string name = s.program.substr(s.program.rfind('/') + 1);
    if (!ended) {
        ::kill(-*pid, SIGKILL);
        reap_when_ended(*pid, std::move(held));
        return make_error(name + ": 5 秒内未结束");
    }
    // Ended: let go before it is reaped, while its group's id is still its own.
    if (held) held->let_go();
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ClientOutput{std::move(out)};
    std::string cause = first_line(out);
    if (cause.empty()) {
        cause = WIFEXITED(status) ? "退出状态 " + std::to_string(WEXITSTATUS(status))
                                  : "被信号 " + std::to_string(WTERMSIG(status)) + " 结束";
    }
    return make_error(name + ": " + cause);
}

// The process id a launcher printed as its first line, if that is one.
std::optional<pid_t> printed_pid(const std::string& out) {
    const std::string line = first_line(out);
    if (line.empty() || line.size() > 9 || line.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const long v = std::strtol(line.c_str(), nullptr, 10);
    if (v <= 1) return std::nullopt;
    return static_cast<pid_t>(v);
}

}  // namespace

namespace {

// Font files of the usual Debian packages with Chinese characters, and the
// family each gives, the monospaced ones first.
constexpr std::pair<const char*, const char*> kCjkFonts[] = {
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "Noto Sans Mono CJK SC"},
    {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", "WenQuanYi Micro Hei Mono"},
    {"/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", "WenQuanYi Zen Hei Mono"},
    {"/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf", "Droid Sans Fallback"},
    {"/usr/share/fonts/truetype/arphic/uming.ttc", "AR PL UMing CN"},
};

std::optional<std::string> installed_cjk_font() {
    for (const auto& [file, family] : kCjkFonts) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(file, ec)) return std::string(family);
    }
    return std::nullopt;
}

}  // namespace

TerminalEnv terminal_env() {
    TerminalEnv e;
    e.cjk_font = installed_cjk_font();
    e.tmux = env_value("TMUX");
    e.display = env_value("DISPLAY");
    e.wayland_display = env_value("WAYLAND_DISPLAY");
    e.terminal = env_value("TERMINAL");
    e.path = env_value("PATH");
    e.temp_dir = temp_dir().string();
    e.runtime_dir = env_value("XDG_RUNTIME_DIR").value_or("");
    return e;
}

std::string terminal_plain_text(std::string_view text) { return std::string(text); }

std::string tmux_window_name(std::string_view title) {
    std::string out;
    out.reserve(title.size());
    for (char c : title) {
        out += c;
        if (c == '#') out += '#';
    }
    return out;
}

std::optional<std::string> find_program(std::string_view name, const std::optional<std::string>& path) {
    if (name.empty()) return std::nullopt;
    if (name.front() == '/') {
        std::string p(name);
        if (executable_file(p)) return p;
        return std::nullopt;
    }
    if (!path) return std::nullopt;
    auto found = find_on_search_path(name, *path);
    if (!found) return std::nullopt;
    return found->string();
}

std::vector<TerminalStart> terminal_starts(const TerminalEnv& env, const std::string& title,
                                           const std::vector<std::string>& command) {
    std::vector<TerminalStart> out;
    auto add = [&](const std::string& name, std::vector<std::string> args, bool wait) {
        args.insert(args.end(), command.begin(), command.end());
        TerminalStart start;
        start.program = find_program(name, env.path).value_or(name);
        start.args = std::move(args);
        start.wait = wait;
        out.push_back(std::move(start));
    };
    if (env.tmux) {
        add("tmux",
            {"new-window", "-P", "-F", "#{pane_pid}", "-n", tmux_window_name(title), "-e", "TMPDIR=" + env.temp_dir,
             "-e", "XDG_RUNTIME_DIR=" + env.runtime_dir, "--"},
            true);
    }
    if (env.display || env.wayland_display) {
        if (env.terminal) add(*env.terminal, {"-e"}, false);
        add("x-terminal-emulator", {"-T", title, "-e"}, false);
        add("gnome-terminal", {"--title", title, "--"}, false);
        add("konsole", {"-p", "tabtitle=" + title, "-e"}, false);
        // xterm's own fonts have no Chinese: every Chinese text would be blank.
        if (env.cjk_font) add("xterm", {"-T", title, "-fa", *env.cjk_font, "-e"}, false);
        else add("xterm", {"-T", title, "-e"}, false);
    }
    return out;
}

Result<LaunchedWindow> open_terminal_window(const std::vector<TerminalStart>& starts) {
    std::string cause = "没有可用的终端（未设置 TMUX，也没有图形显示）";
    for (const auto& s : starts) {
        if (s.program.empty() || s.program.front() != '/') {
            cause = s.program + ": 未找到该程序";
            continue;
        }
        if (s.wait) {
            auto r = run_client(s);
            if (!r) {
                cause = r.error();
                continue;
            }
            // tmux's pane: not our child, held by its pidfd alone (its
            // process group is tmux's to reuse).
            std::vector<std::shared_ptr<void>> held;
            if (auto pane = printed_pid(r->text)) {
                if (auto h = hold(*pane, false)) held.push_back(std::move(h));
            }
            return LaunchedWindow(std::move(held));
        }
        auto pid = spawn(s.program, s.args, -1);
        if (pid) {
            auto h = hold(*pid, true);
            reap_when_ended(*pid, h);
            std::vector<std::shared_ptr<void>> held;
            if (h) held.push_back(std::move(h));
            return LaunchedWindow(std::move(held));
        }
        cause = pid.error();
    }
    return make_error(cause);
}

}  // namespace tovik::platform
