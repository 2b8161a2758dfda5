// File and process operations of the self-updater: the new executable is
// written beside the running one, swapped in so that the executable's path
// never goes missing, and, where the swap is impossible, left to a small
// script that runs once this process has ended.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovik::platform {

// The running program's command line, program name first; empty when the
// system cannot tell.
std::vector<std::string> process_arguments();

// A file that did not exist before: created exclusively (an existing entry,
// a symbolic link included, fails the creation), readable and writable by
// the owner only until copy_permissions_from. Closed when dropped.
class NewFile {
public:
    static Result<NewFile> create(const std::filesystem::path& path);
    // The working file of a writer that holds it, locked, from here until
    // it is closed (renaming it first keeps it held under its new name):
    // created when missing; a regular file of ours that a writer left
    // behind (killed, say) and none holds any more is taken over and
    // emptied; a symbolic link there is a leftover too and is removed (the
    // link alone). One that a live writer holds, or anything else at the
    // path, fails, so two writers never share one.
    static Result<NewFile> claim(const std::filesystem::path& path);
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    ~NewFile();

    Result<void> write_all(std::string_view bytes);
    // Takes the permission bits of `model` (set-user-id, set-group-id and
    // sticky bits left out).
    Result<void> copy_permissions_from(const std::filesystem::path& model);
    // Flushes the content to the disk.
    Result<void> sync();
    Result<void> close();

private:
    explicit NewFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Whether anything exists at `path` (a dangling link counts).
bool entry_exists(const std::filesystem::path& path);

// Removes a file or a link (never what a link points to, never a folder).
Result<void> remove_entry(const std::filesystem::path& path);

// A second name for an existing file.
Result<void> hard_link(const std::filesystem::path& existing, const std::filesystem::path& link);

// Renames `from` to `to`, replacing `to` in one step when it exists.
Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the folder's entries (new names, renames) durable.
Result<void> sync_folder(const std::filesystem::path& dir);

// The folder is writable by this process: a probe file is created there
// exclusively and removed again. A probe left behind by an earlier run is
// removed and the creation tried once more.
Result<void> probe_folder_writable(const std::filesystem::path& dir, std::string_view probe_name);

// This process's id as the update script waits for it.
std::string current_process_id();

// The interpreter of this system's scripts: /bin/sh, or Windows' command
// interpreter (cmd), which takes no arguments for the update script: its
// values are written into it.
enum class ScriptShell { posix_sh, windows_cmd };
ScriptShell script_shell();

// The text of an existing file's path as a script written here names it.
// On Windows a batch file is read in the console's code page, so a folder
// part outside ASCII is given in its short (8.3) form where the volume
// keeps one; the file name stays as it is (it may be gone and made again
// by the script). Elsewhere, and without a short form, the path's text.
std::string script_path_text(const std::filesystem::path& path);

// Starts the script `script` and does not wait for it. POSIX: /bin/sh with
// `args` (each one argument, never part of a command text), in a session
// of its own, the standard streams on the null device. Windows: "cmd /C
// start /MIN "" SCRIPT", a minimised console of its own; `args` must be
// empty, and a script path that cmd would read as more than a name ('%',
// '!', '"', control characters) is refused.
Result<void> start_detached_script(const std::filesystem::path& script, const std::vector<std::string>& args);

}  // namespace tovik::platform
