// Folders that uv and pipx keep for the old packages after an uninstall:
// tool environments, pipx environments and uv's cache entries.
#include <system_error>

#include "platform/file_head.h"
#include "setup/legacy/context.h"
#include "util/path_text.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace tovik::setup::legacy {
namespace {

bool gone(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

}  // namespace

namespace {

// Removes what `dir` holds and then `dir`, without following any link and
// without entering a folder on another file system than `mount` (a mount
// point inside a leftover folder is someone else's): such a folder stays,
// and so do the folders above it.
void remove_tree(const fs::path& dir, std::uint64_t mount) {
    for (const auto& entry : list_dir(dir)) {
        std::error_code e;
        const fs::file_status st = fs::symlink_status(entry, e);
        if (e) continue;
        if (fs::is_directory(st)) {
            const auto inner = platform::file_system_of(entry);
            if (inner && *inner == mount) remove_tree(entry, mount);
        } else {
            fs::remove(entry, e);
        }
    }
    std::error_code ec;
    fs::remove(dir, ec);
}

}  // namespace

bool remove_dir_robust(const fs::path& dir) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(dir, ec);
    if (st.type() == fs::file_type::not_found) return true;
    if (ec) return false;
    if (fs::is_symlink(st)) {
        fs::remove(dir, ec);
        return gone(dir);
    }
    if (!fs::is_directory(st)) return false;
    // The folder's own file system only: one mounted on the folder itself
    // is not walked either.
    const fs::path parent = dir.parent_path();
    const auto mount = platform::file_system_of(dir);
    if (!mount || (!parent.empty() && platform::file_system_of(parent) != mount)) return false;
    remove_tree(dir, *mount);
    return gone(dir);
}

std::vector<fs::path> uv_tool_dirs(const Context& ctx) {
    std::vector<fs::path> list;
    for (const auto& c : find_uv_executable(ctx))
        if (auto out = run_output(ctx, c, {"tool", "dir"})) push_printed_path(list, *out);
    if (ctx.home && ctx.data_home) push_unique(list, *ctx.data_home / "uv" / "tools");
    if (ctx.windows_layout && ctx.home && ctx.roaming) push_unique(list, *ctx.roaming / "uv" / "tools");
    return list;
}

std::vector<fs::path> pipx_homes(const Context& ctx) {
    std::vector<fs::path> list;
    if (!ctx.home) return list;
    push_unique(list, *ctx.home / ".local" / "pipx");
    if (ctx.data_home) push_unique(list, *ctx.data_home / "pipx");
    // Only an absolute value: a relative one would be taken against the
    // agent's working folder, which is not where pipx keeps anything.
    if (ctx.pipx_home && !ctx.pipx_home->empty()) {
        const fs::path home = path_from_utf8(*ctx.pipx_home);
        if (home.is_absolute()) push_unique(list, home);
    }
    return list;
}

std::vector<fs::path> uv_cache_dirs(const Context& ctx) {
    std::vector<fs::path> list;
    auto uv = find_uv_executable(ctx);
    if (!uv.empty())
        if (auto out = run_output(ctx, uv.front(), {"cache", "dir"})) push_printed_path(list, *out);
    if (ctx.windows_layout) {
        if (ctx.data_home) push_unique(list, *ctx.data_home / "uv" / "cache");
    } else if (ctx.cache_home) {
        push_unique(list, *ctx.cache_home / "uv");
    }
    return list;
}

bool is_cache_bucket(std::string_view name) {
    for (std::string_view prefix : {"wheels", "sdists", "archive", "built-wheels"})
        if (name.substr(0, prefix.size()) == prefix) return true;
    return false;
}

bool is_package_cache_entry(std::string_view name) {
    std::string folded = fold_case(name);
    for (std::string_view package : kPackageNames) {
        std::string hyphen = fold_case(package);
        std::string underscore = hyphen;
        for (char& c : underscore)
            if (c == '-') c = '_';
        if (folded.find(underscore) != std::string::npos || folded.find(hyphen) != std::string::npos) return true;
    }
    return false;
}

bool clean_uv_tool_dirs(const Context& ctx) {
    bool removed = false;
    for (const auto& dir : uv_tool_dirs(ctx)) {
        // A tool folder that is a link is not ours to walk.
        if (!real_folder(dir)) continue;
        for (std::string_view name : kPackageNames) {
            fs::path p = dir / std::string(name);
            if (path_exists(p) && remove_dir_robust(p)) removed = true;
        }
    }
    return removed;
}

bool clean_pipx_venvs(const Context& ctx) {
    bool removed = false;
    for (const auto& home : pipx_homes(ctx)) {
        fs::path venvs = home / "venvs";
        if (!real_folder(home) || !real_folder(venvs)) continue;
        for (std::string_view name : kPackageNames) {
            fs::path p = venvs / std::string(name);
            if (path_exists(p) && remove_dir_robust(p)) removed = true;
        }
    }
    return removed;
}

bool clean_uv_cache(const Context& ctx) {
    bool removed = false;
    for (const auto& cache : uv_cache_dirs(ctx)) {
        // A cache folder that is itself a link is not walked (list_dir gives
        // nothing): where it leads may be shared, another user's or
        // another program's cache, and nothing here could tell that it is
        // ours; uv's own `cache dir` names the real folder when uv is there.
        const auto mount = platform::file_system_of(cache);
        for (const auto& bucket : list_dir(cache)) {
            // A bucket that is a link is not walked (list_dir gives nothing),
            // nor one that another file system is mounted on.
            if (!is_cache_bucket(name_text(bucket))) continue;
            if (platform::file_system_of(bucket) != mount) continue;
            for (const auto& entry : list_dir(bucket)) {
                if (!is_package_cache_entry(name_text(entry))) continue;
                // A link goes as a link, whatever it points to.
                bool ok = real_folder(entry) ? remove_dir_robust(entry) : delete_file(entry);
                if (ok) removed = true;
            }
        }
    }
    return removed;
}

}  // namespace tovik::setup::legacy
