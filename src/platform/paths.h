// Where things live on this machine: the running executable and the known
// folders of the user's profile. Each returns nothing when it cannot tell.
#pragma once
#include <filesystem>
#include <optional>

namespace tovik::platform {

// Full path of the running executable.
std::optional<std::filesystem::path> executable_path();

// The user's profile folder.
std::optional<std::filesystem::path> home_dir();

// Per-user settings that roam with the profile.
std::optional<std::filesystem::path> roaming_data_dir();

// Per-user data that stays on this machine.
std::optional<std::filesystem::path> local_data_dir();

// Per-user caches that may be deleted at any time.
std::optional<std::filesystem::path> local_cache_dir();

// The folder for temporary files.
std::filesystem::path temp_dir();

// The folder for temporary files of this user alone, where this user's
// programs leave small files for each other. On Windows the user's own
// temporary folder. Elsewhere $XDG_RUNTIME_DIR when it is a folder of this
// user that nobody else may enter, else "tovik-{uid}" in the temporary
// folder, made (mode 0700) when missing and closed to others when it is
// this user's. One that is another user's, or a link, is left alone and
// still named: whoever reads or writes there checks the folder
// (is_private_dir) and refuses it.
std::filesystem::path user_temp_dir();

// The user's download folder.
std::optional<std::filesystem::path> downloads_dir();

// True where programs of the profile follow Windows' layout: tools keep
// their folders under the application-data folders, and programs are
// files ending in ".exe".
bool windows_folder_layout();

}  // namespace tovik::platform
