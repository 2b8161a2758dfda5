/*
 * Starts child processes through posix_spawnp and tracks their end. Each successful spawn creates
 * one ChildState, shared by the returned handle and a detached thread that blocks in waitpid and
 * then publishes the result. The handle's methods just read that state, so they do not block. Both
 * browser functions are thin callers of spawn_process that check their argument first.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/spawn_posix.h"

extern char** environ;

namespace tovik::platform {

struct ChildState {
    // Set before the watcher thread starts and not changed afterwards, so it needs no atomic.
    pid_t pid = -1;
    std::atomic<bool> exited{false};
    std::atomic<int> code{-1};
};

bool ChildProcess::has_exited() const { return state_->exited.load(); }
int ChildProcess::exit_code() const { return state_->code.load(); }
int ChildProcess::pid() const { return state_->pid; }

namespace {

// Waits for the child on a plain thread so that it never stays a zombie,
// whoever holds (or dropped) its handle.
void watch(std::shared_ptr<ChildState> state) {
    std::thread([state] {
        int status = 0;
        while (waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The code is stored before `exited`, so whoever sees has_exited() true reads the final
        // code: "exit 3" gives 3, a kill gives -1.
        state->code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        state->exited = true;
    }).detach();
}

}  // namespace

Result<ChildProcess> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options) {
    SpawnSetup setup;
    if (options.in == StdStream::Null) setup.null(STDIN_FILENO);
    if (options.out == StdStream::Null) setup.null(STDOUT_FILENO);
    if (options.err == StdStream::Null) setup.null(STDERR_FILENO);
    if (options.new_session) setup.session();

    std::vector<char*> argv;
    // The pointers borrow from `program` and `args`, which live past the spawn call; posix_spawnp
    // does not write to the strings.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // The error comes back as the return value, not in errno.
    int rc = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
    if (rc != 0) return make_error(std::strerror(rc));

    auto state = std::make_shared<ChildState>();
    state->pid = pid;
    watch(state);
    return ChildProcess(state);
}

Result<void> open_in_browser(const std::string& url) {
    auto starts = [&](const char* p) { return url.rfind(p, 0) == 0; };
    if (!(starts("http://") || starts("https://"))) return make_error("只能打开 http 或 https 地址");
    auto child = spawn_process("xdg-open", {url}, SpawnOptions{StdStream::Null, StdStream::Null, StdStream::Null, true});
    if (!child) return make_error(child.error());
    return {};
}

Result<void> open_in_browser_privately(const std::string&, const std::filesystem::path& page) {
    // An absolute path begins with "/", so xdg-open cannot take it for an option.
    if (!page.is_absolute()) return make_error("页面文件路径必须是绝对路径");
    auto child =
        spawn_process("xdg-open", {page.string()}, SpawnOptions{StdStream::Null, StdStream::Null, StdStream::Null, true});
    if (!child) return make_error(child.error());
    return {};
}

}  // namespace tovik::platform
