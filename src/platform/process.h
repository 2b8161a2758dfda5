// Child processes without a console of their own: started, watched for
// their end without blocking, and always reaped.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovik::platform {

struct ChildState;

// A running child. The handle only asks whether the child has ended;
// dropping it neither ends nor waits for the child (a watcher reaps it).
class ChildProcess {
public:
    explicit ChildProcess(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
    // True once the child has ended.
    bool has_exited() const;
    // The exit code once ended (-1 for a signal), else -1.
    int exit_code() const;
    int pid() const;

private:
    std::shared_ptr<ChildState> state_;
};

enum class StdStream { Null, Inherit };

struct SpawnOptions {
    StdStream in = StdStream::Null;
    StdStream out = StdStream::Null;  // never the MCP protocol's stdout unless asked
    StdStream err = StdStream::Inherit;
    // Starts the child in a session of its own, so a terminal's signals for
    // this process do not reach it.
    bool new_session = true;
};

// Starts `program` (a path, or a name looked up on PATH) with `args`; no
// shell is involved.
Result<ChildProcess> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options = {});

// Opens an http or https address in the system browser. Other schemes are
// refused. Does not wait for the browser.
Result<void> open_in_browser(const std::string& url);

// Opens `url` (http or https, with its key) in the system browser so that no other
// account can read it from a command line. On POSIX systems, where every
// account reads every process's command line, the browser is given only
// `page`, a private local HTML file (an absolute path) that leads to the
// address. On Windows, where another account cannot read a process's
// command line, the browser is given the address itself. Does not wait.
Result<void> open_in_browser_privately(const std::string& url, const std::filesystem::path& page);

}  // namespace tovik::platform
