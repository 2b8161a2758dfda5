// Asking pip, pipx and uv to uninstall the old packages, and the helpers
// every clean-up step shares.
#include <system_error>

#include "setup/legacy/context.h"
#include "util/path_text.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace tovik::setup::legacy {

// A missing runner, a program that cannot start and a non-zero exit code all give false; callers
// cannot tell them apart.
bool run_status(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    if (!ctx.run) return false;
    auto r = ctx.run(program, args, false);
    return r && r->exit_code == 0;
}

// An empty string means the program succeeded and printed nothing; nullopt means it did not run or
// failed. Output printed before a failure is discarded.
std::optional<std::string> run_output(const Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args) {
    if (!ctx.run) return std::nullopt;
    auto r = ctx.run(program, args, true);
    if (!r || r->exit_code != 0) return std::nullopt;
    return utf8::sanitize(r->out);
}

// Follows links, so a dangling link counts as absent. Code that must see the link itself uses
// symlink_status.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// Works on the entry itself: a link is removed and its target stays, even when the target is a
// folder. Folders are refused explicitly because fs::remove would delete an empty one. True means
// that something was really removed.
bool delete_file(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
    return fs::remove(p, ec) && !ec;
}

// A link to a folder gives false, which keeps listing and recursive removal from crossing into
// another tree.
bool real_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// Collects the entries before returning, so callers can delete them without disturbing a running
// iteration. An unreadable folder gives an empty list, and an error midway ends it early.
std::vector<fs::path> list_dir(const fs::path& dir) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // What is deleted is always found inside a folder reached without a
    // link: a link would put another folder's entries here.
    if (!real_folder(dir)) return entries;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    return entries;
}

// For comparing names only; deletion goes through the original path, since the sanitized text may
// differ from the name on disk.
std::string name_text(const fs::path& p) { return utf8::sanitize(p.filename().string()); }

// Compares the stored text, not the file behind it: "/a/b" and "/a/./b" are both kept. The first
// occurrence fixes the position.
void push_unique(std::vector<fs::path>& list, const fs::path& p) {
    for (const auto& q : list)
        if (q.native() == p.native()) return;
    list.push_back(p);
}

// Relative paths are dropped because they would be resolved against the current folder. "
// /a/site-packages\n" is added as "/a/site-packages".
void push_printed_path(std::vector<fs::path>& list, std::string_view printed) {
    std::string_view t = utf8::trim(printed);
    if (t.empty()) return;
    const fs::path p = path_from_utf8(t);
    if (p.is_absolute()) push_unique(list, p);
}

std::vector<fs::path> sub_folders(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : list_dir(dir))
        if (real_folder(entry)) out.push_back(entry);
    return out;
}

// Lower-cases as far as the comparison with the ASCII package names needs:
// ASCII letters, and the two characters whose lower case holds ASCII
// letters (KELVIN SIGN gives "k", LATIN CAPITAL LETTER I WITH DOT ABOVE
// gives "i" and a combining dot). Any other character can never be part of
// a match, so it stays as it is.
std::string fold_case(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (s.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
            out += 'k';
            // With the loop's own step this passes the three bytes of the character; near the end
            // substr is merely shorter and does not match.
            i += 2;
        } else if (s.substr(i, 2) == "\xC4\xB0") {  // U+0130
            // Two bytes become three, and the combining dot remains, so a name with this letter
            // does not equal a plain ASCII one.
            out += "i\xCC\x87";
            i += 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}


// "a\r\n\nb" gives "a", "" and "b". A final newline adds no empty line, and a last line without
// one is kept.
std::vector<std::string> output_lines(std::string_view bytes) {
    std::string text = utf8::sanitize(bytes);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        // For a newline at position 0, nl - 1 would wrap around; nl > start rules that out.
        size_t end = (nl > start && text[nl - 1] == '\r') ? nl - 1 : nl;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

// Compares the whole first word, so "brisel 0.3" names brisel and "brisel-extra 1.0" does not. The
// test for an empty word keeps a blank line from matching an empty package name.
bool pipx_line_names(std::string_view line, std::string_view package) {
    std::string_view word = utf8::first_word(line);
    return !word.empty() && word == package;
}

// An indented line is refused before its first word is looked at, so it cannot pass for a tool's
// own line.
bool uv_line_names(std::string_view line, std::string_view package) {
    if (!line.empty() && line.front() == ' ') return false;
    return pipx_line_names(line, package);
}

bool is_command_on_path(const Context& ctx, const std::string& name) {
    return ctx.on_search_path && ctx.on_search_path(name);
}

namespace {

void push_unique_text(std::vector<std::string>& list, const std::string& s) {
    for (const auto& t : list)
        if (t == s) return;
    list.push_back(s);
}

// Runs the listing of a candidate and, when a line names the package,
// its uninstall command. True when that uninstall succeeded.
template <class Matches>
bool uninstall_through(const Context& ctx, const std::vector<std::string>& candidates,
                       const std::vector<std::string>& list_args, const std::vector<std::string>& uninstall_args,
                       std::string_view package, Matches matches) {
    // Moves on to the next candidate when the listing fails, does not name the package, or the
    // uninstall fails; the first success ends the search.
    for (const auto& c : candidates) {
        auto out = run_output(ctx, c, list_args);
        if (!out) continue;
        bool named = false;
        for (const auto& line : output_lines(*out)) {
            if (matches(line, package)) {
                named = true;
                break;
            }
        }
        if (!named) continue;
        if (run_status(ctx, c, uninstall_args)) return true;
    }
    return false;
}

}  // namespace

// The command on the search path is tried before the one in the profile. Both may be the same
// program, as only equal text is dropped.
std::vector<std::string> pipx_candidates(const Context& ctx) {
    std::vector<std::string> list;
    if (is_command_on_path(ctx, "pipx")) list.push_back("pipx");
    if (ctx.home) {
        fs::path p = *ctx.home / ".local" / "bin" / (ctx.windows_layout ? "pipx.exe" : "pipx");
        if (path_exists(p)) push_unique_text(list, utf8::sanitize(utf8_of_path(p)));
    }
    return list;
}

std::vector<std::string> find_uv_executable(const Context& ctx) {
    std::vector<std::string> list;
    if (is_command_on_path(ctx, "uv")) list.push_back("uv");
    // Without a home the fixed locations are skipped altogether, those under data_home and roaming
    // included.
    if (!ctx.home) return list;
    std::vector<fs::path> files;
    if (ctx.windows_layout) {
        if (ctx.data_home) files.push_back(*ctx.data_home / "uv" / "uv.exe");
        if (ctx.roaming) files.push_back(*ctx.roaming / "uv" / "uv.exe");
        files.push_back(*ctx.home / ".local" / "bin" / "uv.exe");
        files.push_back(*ctx.home / ".cargo" / "bin" / "uv.exe");
    } else {
        files.push_back(*ctx.home / ".local" / "bin" / "uv");
        files.push_back(*ctx.home / ".cargo" / "bin" / "uv");
    }
    for (const fs::path& p : files)
        if (path_exists(p)) push_unique_text(list, utf8::sanitize(utf8_of_path(p)));
    return list;
}

bool pip_uninstall_package(const Context& ctx, std::string_view package) {
    const std::string name(package);
    bool removed = false;
    // Does not stop at the first success, because each command may belong to a different
    // installation with its own copy of the package.
    for (std::string_view py : kPythonCommands) {
        const std::string cmd(py);
        // pip uninstall also exits with 0 when the package is not installed, so without this query
        // a removal would be reported where there was none.
        if (!run_status(ctx, cmd, {"-m", "pip", "show", name})) continue;
        if (run_status(ctx, cmd, {"-m", "pip", "uninstall", name, "-y", "--quiet"})) removed = true;
    }
    return removed;
}

bool pipx_uninstall_package(const Context& ctx, std::string_view package) {
    const std::string name(package);
    return uninstall_through(ctx, pipx_candidates(ctx), {"list", "--short"}, {"uninstall", name}, package,
                             pipx_line_names);
}

bool uv_tool_uninstall(const Context& ctx, std::string_view package) {
    const std::string name(package);
    return uninstall_through(ctx, find_uv_executable(ctx), {"tool", "list"}, {"tool", "uninstall", name}, package,
                             uv_line_names);
}

}  // namespace tovik::setup::legacy
