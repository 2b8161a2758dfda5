/*
 * Removes old Python-packaged installations in one fixed sequence that repeats on later starts
 * until a run finds nothing to remove. The entry point builds a Context from the running process
 * and passes it to the sequence, which first reads a marker file under the home folder and stops
 * if that records this version as clean. Otherwise the uninstall and folder steps run in turn,
 * each shielded from the others' exceptions, and their results are folded into one flag that picks
 * the marker's text. A run that removed something is thus followed by another full run.
 */
#include "setup/legacy/cleanup.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/exit_cleanup.h"
#include "platform/fs_write.h"
#include "platform/paths.h"
#include "platform/program.h"
#include "setup/legacy/context.h"
#include "util/path_text.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace tovik::setup {
namespace legacy {
namespace {

const std::string kVersion = TOVIK_VERSION;

std::optional<fs::path> marker_path(const Context& ctx) {
    if (!ctx.home) return std::nullopt;
    return *ctx.home / ".mcp-ai-tovik" / ".python_cleanup_done";
}

// One step: whatever goes wrong inside it, the sequence goes on.
template <class F>
bool guarded(F&& step) {
    try {
        return step();
    } catch (...) {
        return false;
    }
}

}  // namespace

Context system_context() {
    Context ctx;
    ctx.home = platform::home_dir();
    ctx.data_home = platform::local_data_dir();
    ctx.cache_home = platform::local_cache_dir();
    ctx.roaming = platform::roaming_data_dir();
    ctx.windows_layout = platform::windows_folder_layout();
    if (const char* p = std::getenv("PIPX_HOME"); p != nullptr && utf8::is_valid(p)) ctx.pipx_home = std::string(p);
    ctx.administrator = platform::running_as_administrator();
    std::string search_path = platform::search_path_value();
    // Captured by value because both lambdas outlive this function; lookups keep using the search
    // path as it was read here.
    ctx.on_search_path = [search_path](const std::string& name) {
        return platform::find_on_search_path(name, search_path).has_value();
    };
    ctx.run = [search_path](const std::string& program, const std::vector<std::string>& args,
                            bool capture) -> std::optional<CommandResult> {
        fs::path exe = path_from_utf8(program);
        // A bare name is looked up and an absolute path is taken as it is. A relative path with a
        // folder, such as "bin/uv", gives nothing, as it would depend on a working folder.
        if (!exe.has_parent_path()) {
            auto found = platform::find_on_search_path(program, search_path);
            if (!found) return std::nullopt;
            exe = *found;
        } else if (!exe.is_absolute()) {
            return std::nullopt;
        }
        platform::ProgramOptions options;
        // Python's -m and -c put the working folder on the module path, so a stray module there
        // could be imported. "/" avoids the caller's folder, and PYTHONSAFEPATH turns the lookup
        // off in Pythons that know it.
        options.cwd = "/";
        options.extra_env = {"PYTHONSAFEPATH=1"};
        options.capture_stdout = capture;
        auto r = platform::run_program(exe, args, options);
        if (!r) return std::nullopt;
        return CommandResult{r->exit_code, std::move(r->out)};
    };
    ctx.is_running_executable = [](const fs::path& p) { return platform::is_running_executable(p); };
    return ctx;
}

bool python_cleanup_done(const Context& ctx) {
    auto path = marker_path(ctx);
    if (!path) return false;
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return false;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return false;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !utf8::is_valid(content)) return false;
    std::string_view t = utf8::trim(content);
    size_t colon = t.find(':');
    // Exactly one colon is required: "2.0.30:clean" splits at index 6 into version and status,
    // while "2.0.30:clean:x" is refused.
    if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos) return false;
    return t.substr(0, colon) == kVersion && t.substr(colon + 1) == "clean";
}

void write_python_cleanup_marker(const Context& ctx, std::string_view status) {
    auto path = marker_path(ctx);
    if (!path) return;
    std::error_code ec;
    // A failure here is dropped, as is the result of the write: without a new marker the next
    // start simply repeats the sequence.
    fs::create_directories(path->parent_path(), ec);
    (void)platform::write_file_atomic(*path, kVersion + ":" + std::string(status));
}

void run_cleanup(const Context& ctx) {
    if (guarded([&] { return python_cleanup_done(ctx); })) return;
    bool any = false;
    // The call stands left of ||, so short-circuiting cannot skip a step after an earlier one has
    // removed something.
    auto step = [&](auto&& f) { any = guarded(f) || any; };
    // The folder steps delete the environments that uv and pipx uninstall from, so they come after
    // the uninstalls of both packages.
    step([&] { return uv_tool_uninstall(ctx, kPackageNames[0]); });
    step([&] { return pipx_uninstall_package(ctx, kPackageNames[0]); });
    step([&] { return pip_uninstall_package(ctx, kPackageNames[0]); });
    step([&] { return uv_tool_uninstall(ctx, kPackageNames[1]); });
    step([&] { return pipx_uninstall_package(ctx, kPackageNames[1]); });
    step([&] { return pip_uninstall_package(ctx, kPackageNames[1]); });
    step([&] { return clean_uv_tool_dirs(ctx); });
    step([&] { return clean_bin_leftovers(ctx); });
    step([&] { return clean_pipx_venvs(ctx); });
    step([&] { return clean_site_packages(ctx); });
    step([&] { return clean_python_scripts_dirs(ctx); });
    step([&] { return clean_uv_cache(ctx); });
    // Cut short by the process's end (its package managers killed under
    // it): not a finished run, so the next start runs it again.
    if (platform::exit_begun()) return;
    try {
        write_python_cleanup_marker(ctx, any ? "cleaned" : "clean");
    } catch (...) {
    }
}

}  // namespace legacy

void run_legacy_python_cleanup() {
    try {
        legacy::run_cleanup(legacy::system_context());
    } catch (...) {
        // Silent by design: a clean-up that cannot run tries again next start.
    }
}

}  // namespace tovik::setup
