// Running a command line of the user's through the system's shell, as the
// page's command buttons ask for.
#pragma once
#include <string>

#include "base/result.h"

namespace tovik::platform {

struct CommandOutput {
    std::string out;  // bytes as the command wrote them
    std::string err;
    int exit_code = 0;  // a command ended by a signal reports 128 + the signal
};

// Runs `command` with the shell in `cwd`, standard input empty, both output
// streams captured; waits for its end without a time limit. Fails when the
// shell cannot be started (for example when `cwd` does not exist).
Result<CommandOutput> run_shell_command(const std::string& command, const std::string& cwd);

}  // namespace tovik::platform
