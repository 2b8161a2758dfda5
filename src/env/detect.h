// Where the process runs: inside WSL, or in a session whose user sits at
// another machine (SSH, a development container, Codespaces, Docker, Remote
// Desktop). Both tests look afresh on every call and never fail: anything
// that cannot be read counts as a miss.
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace tovik::env {

// What the tests look at. The real one reads the process environment and
// the file system; tests pass their own.
struct Probe {
    // The raw value of an environment variable, or nothing when it is unset.
    std::function<std::optional<std::string>(const char* name)> env_var;
    // The whole content of a file, or nothing when it cannot be read.
    std::function<std::optional<std::string>(const char* path)> read_file;
    // Whether the path's metadata can be read (links followed).
    std::function<bool(const char* path)> path_present;
};

// The probe of this process and machine.
const Probe& system_probe();

bool is_wsl(const Probe& probe);
bool is_remote_session(const Probe& probe);

// The same tests on the real environment.
bool is_wsl();
bool is_remote_session();

}  // namespace tovik::env
