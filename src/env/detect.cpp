#include "env/detect.h"
#include "util/utf8.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tovik::env {
namespace {

// A variable counts as set when it exists and holds valid UTF-8; an empty
// value is set, a value in some other encoding is not.
std::optional<std::string> var(const Probe& probe, const char* name) {
    auto v = probe.env_var(name);
    if (!v || !utf8::is_valid(*v)) return std::nullopt;
    return v;
}

bool is_set(const Probe& probe, const char* name) { return var(probe, name).has_value(); }

bool proc_version_names_wsl(const Probe& probe) {
    auto text = probe.read_file("/proc/version");
    if (!text || !utf8::is_valid(*text)) return false;
    std::string lower = *text;
    // Only ASCII letters can make up the words looked for, so folding ASCII
    // is all the lower-casing this needs.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

std::optional<std::string> real_env_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> real_read_file(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return std::nullopt;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return text;
}

bool real_path_present(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

}  // namespace

const Probe& system_probe() {
    static const Probe probe{real_env_var, real_read_file, real_path_present};
    return probe;
}

bool is_wsl(const Probe& probe) {
    if (proc_version_names_wsl(probe)) return true;
    for (const char* name : {"WSL_DISTRO_NAME", "WSL_INTEROP", "WSLENV"})
        if (is_set(probe, name)) return true;
    for (const char* path : {"/mnt/c", "/mnt/d", "/proc/sys/fs/binfmt_misc/WSLInterop"})
        if (probe.path_present(path)) return true;
    return false;
}

bool is_remote_session(const Probe& probe) {
    // A WSL shell sits on the user's own machine, whatever it inherited.
    if (is_wsl(probe)) return false;
    for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "REMOTE_CONTAINERS", "CODESPACES"})
        if (is_set(probe, name)) return true;
    if (probe.path_present("/.dockerenv")) return true;
    // Remote Desktop names its sessions like "RDP-Tcp#0"; case matters.
    auto session = var(probe, "SESSIONNAME");
    return session && session->find("RDP") != std::string::npos;
}

bool is_wsl() { return is_wsl(system_probe()); }
bool is_remote_session() { return is_remote_session(system_probe()); }

}  // namespace tovik::env
