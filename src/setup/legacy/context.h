// The pieces of the once-per-version removal of older Python-packaged
// installations (the old "mcp-ai-tovik" package and the sibling "brisel"):
// package-manager uninstalls, leftover tool folders, site-packages entries
// and launchers, and the marker that records a finished run.
//
// Everything here works on a Context, so tests can give it a profile folder,
// fake tools and an administrator flag of their own. Every operation
// absorbs its failures and reports only whether it removed something.
#pragma once
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::setup::legacy {

// The names pip, pipx and uv know the packages by, which also name their
// environments, tool folders and launchers.
inline constexpr std::array<std::string_view, 2> kPackageNames = {"mcp-ai-tovik", "brisel"};
// The same with '_' for '-': the folders and records inside site-packages.
inline constexpr std::array<std::string_view, 2> kModuleNames = {"mcp_ai_tovik", "brisel"};
inline constexpr std::array<std::string_view, 3> kPythonCommands = {"python3", "python", "py"};

struct CommandResult {
    int exit_code = -1;
    std::string out;  // captured standard output (empty when not captured)
};

// Runs `program` (a bare name, looked up on the search path, or an absolute
// path) with `args`; gives nothing when it cannot be started.
using CommandRunner =
    std::function<std::optional<CommandResult>(const std::string& program, const std::vector<std::string>& args, bool capture)>;

struct Context {
    std::optional<std::filesystem::path> home;        // the user's profile folder
    std::optional<std::filesystem::path> data_home;   // ${XDG_DATA_HOME:-~/.local/share}
    std::optional<std::filesystem::path> cache_home;  // ${XDG_CACHE_HOME:-~/.cache}
    std::optional<std::filesystem::path> roaming;     // the roaming application-data folder
    std::optional<std::string> pipx_home;             // PIPX_HOME when set and valid UTF-8
    // Windows' layout: data_home is the local application-data folder, uv,
    // pipx and the Pythons keep their folders under it and under `roaming`,
    // and their programs end in ".exe". Else the XDG folders of POSIX.
    bool windows_layout = false;
    bool administrator = false;                       // effective user id 0
    std::function<bool(const std::string& name)> on_search_path;
    CommandRunner run;
    // True for the running executable itself, following links.
    std::function<bool(const std::filesystem::path&)> is_running_executable;
};

// This process: its profile folders, environment, search path and children
// started with stdin and stderr on /dev/null, working folder "/" and
// PYTHONSAFEPATH=1.
Context system_context();

// ---- Helpers shared by the steps ----------------------------------------

// A status command: true when it started and exited with 0.
bool run_status(const Context& ctx, const std::string& program, const std::vector<std::string>& args);
// An output command: its decoded standard output when it exited with 0.
std::optional<std::string> run_output(const Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args);
// The path exists, following links.
bool path_exists(const std::filesystem::path& p);
// Deletes a file or a link as such; never a folder.
bool delete_file(const std::filesystem::path& p);
// Lower-cases as far as a comparison with the ASCII package names needs
// (what full Unicode lower-casing would give there).
std::string fold_case(std::string_view s);
// A folder itself, not a symbolic link (or junction) to one.
bool real_folder(const std::filesystem::path& p);
// The entries of a folder; empty when it cannot be listed, and when it is a
// link: the clean-up never deletes anything through a link, so it walks no
// folder reached through one.
std::vector<std::filesystem::path> list_dir(const std::filesystem::path& dir);
// A folder name as text, ill-formed bytes replaced.
std::string name_text(const std::filesystem::path& p);
// Appends `p` unless the same text is listed already.
void push_unique(std::vector<std::filesystem::path>& list, const std::filesystem::path& p);
// Appends the path a tool printed, trimmed, when it is absolute (the tool
// did not run in our working folder).
void push_printed_path(std::vector<std::filesystem::path>& list, std::string_view printed);
// The folders directly inside `dir`, links to folders left out; none when
// it cannot be listed.
std::vector<std::filesystem::path> sub_folders(const std::filesystem::path& dir);

// ---- Listings of outside tools -------------------------------------------

// Output decoded as UTF-8 (ill-formed bytes become U+FFFD) and cut into
// lines at '\n'; a '\r' just before the '\n' belongs to the line end.
std::vector<std::string> output_lines(std::string_view bytes);
// A `pipx list --short` line naming `package` as its first word.
bool pipx_line_names(std::string_view line, std::string_view package);
// A `uv tool list` line naming a tool: not led by a space, first word equal.
bool uv_line_names(std::string_view line, std::string_view package);

// ---- Package-manager uninstalls ------------------------------------------

bool is_command_on_path(const Context& ctx, const std::string& name);
std::vector<std::string> pipx_candidates(const Context& ctx);
std::vector<std::string> find_uv_executable(const Context& ctx);
bool pip_uninstall_package(const Context& ctx, std::string_view package);
bool pipx_uninstall_package(const Context& ctx, std::string_view package);
bool uv_tool_uninstall(const Context& ctx, std::string_view package);

// ---- Leftover package-manager folders ------------------------------------

// Removes the folder and everything in it without following any link and
// without entering another file system (a folder mounted inside stays,
// with the folders that lead to it); a link given as `dir` loses only
// itself, a file stays. What cannot go stays; the rest goes. True when
// nothing of the path is left.
bool remove_dir_robust(const std::filesystem::path& dir);
std::vector<std::filesystem::path> uv_tool_dirs(const Context& ctx);
std::vector<std::filesystem::path> pipx_homes(const Context& ctx);
std::vector<std::filesystem::path> uv_cache_dirs(const Context& ctx);
// A folder name of uv's cache that holds downloaded or built packages.
bool is_cache_bucket(std::string_view name);
// A cache entry that belongs to an old package, whatever its case.
bool is_package_cache_entry(std::string_view name);
bool clean_uv_tool_dirs(const Context& ctx);
bool clean_pipx_venvs(const Context& ctx);
bool clean_uv_cache(const Context& ctx);

// ---- Leftover Python files -----------------------------------------------

std::vector<std::filesystem::path> site_packages_dirs(const Context& ctx);
// A site-packages entry of an old package: the module name, or the module
// name followed by '-' or '.' (case-sensitive).
bool is_package_site_entry(std::string_view name);
bool is_native_executable(std::string_view head);
// A launcher pip writes for an entry point: "#!" first, "python" and the
// module name within the first 4096 bytes.
bool is_entry_point_script(std::string_view head, std::string_view module);
// The folders where the old packages' launchers were put.
std::vector<std::filesystem::path> bin_leftover_dirs(const Context& ctx);
bool clean_site_packages(const Context& ctx);
bool clean_bin_leftovers(const Context& ctx);
// A Windows Scripts folder: every entry whose lower-cased name is a package
// name, alone or followed by ".exe", ".cmd", "-script.py" or "-script.pyw",
// is deleted as a file.
bool clean_windows_scripts(const Context& ctx, const std::filesystem::path& scripts);
bool clean_python_scripts_dirs(const Context& ctx);

// ---- The sequence ---------------------------------------------------------

bool python_cleanup_done(const Context& ctx);
void write_python_cleanup_marker(const Context& ctx, std::string_view status);
// Returns at once when the marker says this version is clean; otherwise
// runs every step in its order and writes the marker.
void run_cleanup(const Context& ctx);

}  // namespace tovik::setup::legacy
