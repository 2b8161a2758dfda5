// What the old packages left inside Python installations and launcher
// folders: site-packages entries and launchers in ~/.local/bin.
#include <cstdint>
#include <system_error>

#include "platform/file_head.h"
#include "setup/legacy/context.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace tovik::setup::legacy {
namespace {

constexpr size_t kHeadBytes = 4096;
constexpr std::uintmax_t kLargeNativeBytes = 500000;

const char* const kSitePackagesScript = "import site; print('\\n'.join(site.getsitepackages()))";
const char* const kUserSiteScript = "import site; print(site.getusersitepackages())";

// The first bytes of a regular file (following links) and its size.
std::optional<platform::FileHead> read_head(const fs::path& p) { return platform::read_file_head(p, kHeadBytes); }

bool is_symlink_path(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// A launcher with a Windows-style name (".exe", ".cmd", "-script.py"):
// links go as links; a native executable over 500,000 bytes is someone's
// program and stays; anything else is a leftover launcher.
bool remove_named_launcher(const fs::path& p) {
    if (!path_exists(p)) return false;
    if (is_symlink_path(p)) return delete_file(p);
    auto h = read_head(p);
    if (!h || h->size < 4) return delete_file(p);
    if (is_native_executable(h->head) && h->size > kLargeNativeBytes) return false;
    return delete_file(p);
}

// The bare name is also how this program itself is installed in
// ~/.local/bin, so only what the old package left goes: its entry-point
// script, a link that dangles or ends at such a script, a stub of fewer
// than four bytes. Native programs, wrappers and other copies stay.
bool remove_bare_launcher(const fs::path& p, std::string_view module) {
    std::error_code ec;
    fs::file_status own = fs::symlink_status(p, ec);
    if (ec || !fs::exists(own)) return false;
    if (fs::is_symlink(own)) {
        fs::file_status target = fs::status(p, ec);
        if (target.type() == fs::file_type::not_found) return delete_file(p);
        if (!fs::is_regular_file(target)) return false;
        auto h = read_head(p);
        if (h && is_entry_point_script(h->head, module)) return delete_file(p);
        return false;
    }
    if (!fs::is_regular_file(own)) return false;
    auto h = read_head(p);
    if (!h) return false;
    if (h->size < 4 || is_entry_point_script(h->head, module)) return delete_file(p);
    return false;
}

}  // namespace

std::vector<fs::path> site_packages_dirs(const Context& ctx) {
    std::vector<fs::path> list;
    for (std::string_view py : kPythonCommands) {
        const std::string cmd(py);
        // The system's own folders belong to the distribution; the
        // administrator's run leaves them to its package manager.
        if (!ctx.administrator) {
            if (auto out = run_output(ctx, cmd, {"-c", kSitePackagesScript}))
                for (const auto& line : output_lines(*out)) push_printed_path(list, line);
        }
        if (auto out = run_output(ctx, cmd, {"-c", kUserSiteScript})) push_printed_path(list, *out);
    }
    if (ctx.windows_layout) {
        // The installations of python.org's installer, and each version's
        // user site.
        if (ctx.data_home)
            for (const auto& version : sub_folders(*ctx.data_home / "Programs" / "Python"))
                if (real_folder(version / "Lib") && path_exists(version / "Lib" / "site-packages")) push_unique(list, version / "Lib" / "site-packages");
        if (ctx.roaming)
            for (const auto& version : sub_folders(*ctx.roaming / "Python"))
                if (path_exists(version / "site-packages")) push_unique(list, version / "site-packages");
    } else if (ctx.home) {
        // Every Python version's user site: ~/.local/lib/pythonX.Y/site-packages.
        for (const auto& entry : sub_folders(*ctx.home / ".local" / "lib")) {
            fs::path site = entry / "site-packages";
            if (path_exists(site)) push_unique(list, site);
        }
    }
    return list;
}

bool is_package_site_entry(std::string_view name) {
    for (std::string_view module : kModuleNames) {
        if (name.substr(0, module.size()) != module) continue;
        if (name.size() == module.size()) return true;
        char next = name[module.size()];
        if (next == '-' || next == '.') return true;
    }
    return false;
}

bool is_native_executable(std::string_view head) {
    if (head.size() < 4) return false;
    std::string_view four = head.substr(0, 4);
    for (std::string_view magic : {std::string_view("\x7F" "ELF", 4), std::string_view("\xFE\xED\xFA\xCE", 4),
                                   std::string_view("\xFE\xED\xFA\xCF", 4), std::string_view("\xCE\xFA\xED\xFE", 4),
                                   std::string_view("\xCF\xFA\xED\xFE", 4), std::string_view("\xCA\xFE\xBA\xBE", 4)})
        if (four == magic) return true;
    return head.substr(0, 2) == "MZ";
}

bool is_entry_point_script(std::string_view head, std::string_view module) {
    head = head.substr(0, kHeadBytes);
    if (head.substr(0, 2) != "#!") return false;
    return head.find("python") != std::string_view::npos && head.find(module) != std::string_view::npos;
}

bool clean_site_packages(const Context& ctx) {
    bool removed = false;
    for (const auto& dir : site_packages_dirs(ctx)) {
        for (const auto& entry : list_dir(dir)) {
            if (!is_package_site_entry(name_text(entry))) continue;
            bool ok = real_folder(entry) ? remove_dir_robust(entry) : delete_file(entry);
            if (ok) removed = true;
        }
    }
    return removed;
}

std::vector<fs::path> bin_leftover_dirs(const Context& ctx) {
    std::vector<fs::path> folders;
    if (!ctx.home) return folders;
    folders.push_back(*ctx.home / ".local" / "bin");
    if (!ctx.windows_layout) return folders;
    if (ctx.roaming) folders.push_back(*ctx.roaming / "Python" / "Scripts");
    if (ctx.data_home) {
        for (const auto& version : sub_folders(*ctx.data_home / "Programs" / "Python"))
            if (path_exists(version / "Scripts")) folders.push_back(version / "Scripts");
        folders.push_back(*ctx.data_home / "uv" / "bin");
    }
    return folders;
}

bool clean_bin_leftovers(const Context& ctx) {
    bool removed = false;
    for (const auto& folder : bin_leftover_dirs(ctx)) {
        // A launcher folder that is a link is someone else's to tidy.
        if (!real_folder(folder)) continue;
        for (size_t i = 0; i < kPackageNames.size(); ++i) {
            const std::string name(kPackageNames[i]);
            for (const std::string& candidate : {name + ".exe", name + ".cmd", name + "-script.py", name}) {
                fs::path p = folder / candidate;
                // Never this program itself, under whatever name it was linked.
                if (ctx.is_running_executable && ctx.is_running_executable(p)) continue;
                // The bare name is how this program is installed on POSIX
                // systems; on Windows it is a launcher like the others.
                bool ok = candidate == name && !ctx.windows_layout ? remove_bare_launcher(p, kModuleNames[i])
                                                                   : remove_named_launcher(p);
                if (ok) removed = true;
            }
        }
    }
    return removed;
}

bool clean_windows_scripts(const Context& ctx, const fs::path& scripts) {
    bool removed = false;
    for (const auto& entry : list_dir(scripts)) {
        const std::string name = fold_case(name_text(entry));
        bool leftover = false;
        for (std::string_view package : kPackageNames) {
            const std::string n = fold_case(package);
            for (const std::string& form : {n, n + ".exe", n + ".cmd", n + "-script.py", n + "-script.pyw"})
                leftover = leftover || name == form;
        }
        if (!leftover) continue;
        if (ctx.is_running_executable && ctx.is_running_executable(entry)) continue;
        if (delete_file(entry)) removed = true;
    }
    return removed;
}

// The per-version Scripts folders of a Python installation exist only on
// Windows; ~/.local/bin is handled by clean_bin_leftovers, with content
// tests this step does not make.
bool clean_python_scripts_dirs(const Context& ctx) {
    if (!ctx.windows_layout) return false;
    bool removed = false;
    for (const auto& base : {ctx.data_home ? std::optional(*ctx.data_home / "Programs" / "Python") : std::nullopt,
                             ctx.roaming ? std::optional(*ctx.roaming / "Python") : std::nullopt}) {
        if (!base) continue;
        for (const auto& entry : list_dir(*base))
            if (real_folder(entry) && clean_windows_scripts(ctx, entry / "Scripts")) removed = true;
    }
    return removed;
}

}  // namespace tovik::setup::legacy
