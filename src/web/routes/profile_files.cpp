#include "web/routes/profile_files.h"

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/fs_write.h"
#include "platform/private_file.h"
#include "platform/paths.h"
#include "util/guarded.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace tovik::web {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr std::chrono::seconds kStaleAfter{60};
}  // namespace

fs::path settings_file_path() {
    if (auto roaming = platform::roaming_data_dir()) return *roaming / "mcp-ai-tovik" / "ui_settings.json";
    if (auto home = platform::home_dir()) return *home / ".config" / "mcp-ai-tovik" / "ui_settings.json";
    return fs::path(".config") / "mcp-ai-tovik" / "ui_settings.json";
}

fs::path history_file_path() {
    if (auto roaming = platform::roaming_data_dir()) return *roaming / "mcp-ai-tovik" / "session_history.json";
    return fs::path("mcp-ai-tovik") / "session_history.json";
}

namespace {

// Bytes that a two-space indent adds to the compact text of `v` nested at
// `depth`: a line break and the indent before every member and before the
// closing bracket, and a space after every key's colon.
std::uint64_t indent_cost(const json& v, std::uint64_t depth) {
    if (!v.is_structured() || v.empty()) return 0;
    std::uint64_t cost = v.size() * (1 + 2 * (depth + 1)) + 1 + 2 * depth;
    if (v.is_object()) cost += v.size();
    for (const auto& member : v) cost += indent_cost(member, depth + 1);
    return cost;
}

constexpr std::uint64_t kIndentSlack = 64 * 1024;

}  // namespace

std::string pretty_json(const json& value) {
    std::string compact = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (indent_cost(value, 0) > 3 * compact.size() + kIndentSlack) return compact;
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<json> read_json_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = buf.str();
    if (!utf8::is_valid(text)) return std::nullopt;
    auto parsed = parse_json_bounded(text);
    if (!parsed) return std::nullopt;
    return std::move(parsed.value);
}

Result<void> save_file(const fs::path& path, const std::string& bytes) {
    // One mutex a file, for the life of the process (a map's entries stay
    // where they are).
    static Guarded<std::map<fs::path, std::mutex>> per_file;
    std::mutex* file_mutex = &(*per_file.lock())[fs::absolute(path)];
    std::lock_guard lock(*file_mutex);
    // Past summaries and answers are the user's alone: the folder is closed
    // to others (made so, or tightened, here) and the file is 0600, one an
    // older version left 0644 included (a save keeps a file's mode, so it
    // is tightened first, and a new file after it is made).
    if (path.has_parent_path()) (void)platform::make_private_dir(path.parent_path());
    std::error_code ec;
    const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    if (fs::exists(path, ec)) fs::permissions(path, owner_only, ec);
    auto saved = platform::write_file_atomic(path, bytes);
    if (saved) fs::permissions(path, owner_only, ec);
    return saved;
}

void remove_stale_save_files() {
    for (const fs::path& p : {settings_file_path(), history_file_path()}) platform::remove_stale_temp_files(p, kStaleAfter);
}

}  // namespace tovik::web
