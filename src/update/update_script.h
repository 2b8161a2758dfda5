// The script that finishes an update the running program could not finish
// itself (its executable could not be moved aside): once this process has
// ended it moves EXE.new over EXE and starts EXE. /bin/sh runs it on POSIX
// systems, the command interpreter (cmd) on Windows.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovik::update {

struct UpdateScript {
    std::string_view suffix;  // after EXE's name: "update.sh" or "update.cmd"
    std::string text;
    std::vector<std::string> args;  // what the script is started with
};

// The suffix of this system's script (also for the clean-up of leftovers).
std::string_view update_script_suffix();

// This system's script for the executable `exe` and its replacement
// `exe_new` (which exists). Fails when a path cannot be put into the script
// without changing what the script does.
Result<UpdateScript> update_script_for(const std::filesystem::path& exe, const std::filesystem::path& exe_new);

// The command interpreter's script: 20 lines ended by a line feed each,
// `exe` and `exe_new` put between double quotes with every '%' doubled.
// Refuses a value that holds a character cmd would still read as syntax
// there or that the console's code page may not carry: anything outside
// printable ASCII, '"', '!' (read by delayed expansion, which the
// registry can switch on for every script), and the wildcards '*' and '?'
// (del would take them as patterns).
Result<std::string> cmd_update_script(std::string_view exe, std::string_view exe_new);

// The shell script: its values come as its arguments ($1 the process to
// wait for, $2 the executable, $3 the new executable); nothing is pasted in.
std::string_view shell_update_script();

}  // namespace tovik::update
