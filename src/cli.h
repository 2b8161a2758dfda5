// The command line: one optional subcommand choosing the mode.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovik {

struct ServerCmd {};
struct AppCmd {};
struct ViewCmd {
    std::string url;
};
struct VersionCmd {};
struct CopilotServerCmd {};
struct CliFeedbackCmd {
    std::string session_id;
    std::string project_name;
    bool legacy = false;
    std::string port_dir;  // where its server looks for the port file; empty: the usual folder
};
struct UpdateCheckCmd {};
struct TestCmd {
    bool web = false;
    uint64_t timeout = 60;
};

using CliCommand =
    std::variant<ServerCmd, AppCmd, ViewCmd, VersionCmd, CopilotServerCmd, CliFeedbackCmd, TestCmd, UpdateCheckCmd>;

struct Cli {
    std::optional<CliCommand> command;
};

// What parsing gives: the command line, or text to print and an exit code
// (help and version on standard output with 0; errors on standard error
// with 2).
struct CliExit {
    std::string out;
    std::string err;
    int code = 0;
};

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

}  // namespace tovik
