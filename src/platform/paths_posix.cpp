/*
 * Finds the user's folders from environment variables first and from fixed places under the home
 * folder second. The HOME and XDG lookups go through env_dir, so an unset, empty or relative value
 * counts as absent. home_dir itself falls back to the user database, and the folders built on it
 * return nothing when it does. user_temp_dir combines temp_dir with the owner and mode checks of
 * private_file.h.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/private_file.h"

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

std::optional<fs::path> env_dir(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    fs::path p(v);
    // Relative values are invalid for the XDG variables and are ignored.
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::optional<fs::path> home_dir() {
    if (auto h = env_dir("HOME")) return h;
    // The entry lives in static storage that a later getpwuid call may overwrite, so the folder is
    // copied into a path at once.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir)
        return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> roaming_data_dir() {
    if (auto d = env_dir("XDG_CONFIG_HOME")) return d;
    if (auto h = home_dir()) return *h / ".config";
    return std::nullopt;
}

std::optional<fs::path> local_data_dir() {
    if (auto d = env_dir("XDG_DATA_HOME")) return d;
    if (auto h = home_dir()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> local_cache_dir() {
    if (auto d = env_dir("XDG_CACHE_HOME")) return d;
    if (auto h = home_dir()) return *h / ".cache";
    return std::nullopt;
}

fs::path temp_dir() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    if (ec) return fs::path("/tmp");
    return p;
}

fs::path user_temp_dir() {
    if (auto run = env_dir("XDG_RUNTIME_DIR"); run && is_private_dir(*run)) return *run;
    // User 1000 gets /tmp/tovik-1000 when temp_dir gives /tmp. The effective id is also the one
    // is_private_dir compares the owner with.
    fs::path dir = temp_dir() / ("tovik-" + std::to_string(::geteuid()));
    make_private_dir(dir);
    return dir;
}

std::optional<fs::path> downloads_dir() {
    if (auto d = env_dir("XDG_DOWNLOAD_DIR")) return d;
    if (auto h = home_dir()) return *h / "Downloads";
    return std::nullopt;
}

bool windows_folder_layout() { return false; }

}  // namespace tovik::platform
