/*
 * Locates the page's settings and history files, and reads, formats and saves them whole. Reading
 * takes no lock; it relies on save_file putting only finished files in place.
 */
#include "web/profile_files.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/fs_write.h"
#include "platform/paths.h"
#include "util/utf8.h"

namespace tovik::web {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path settings_file_path() {
    if (auto roaming = platform::roaming_data_dir()) return *roaming / "mcp-ai-tovik" / "ui_settings.json";
    if (auto home = platform::home_dir()) return *home / ".config" / "mcp-ai-tovik" / "ui_settings.json";
    return fs::path(".config") / "mcp-ai-tovik" / "ui_settings.json";
}

fs::path history_file_path() {
    if (auto roaming = platform::roaming_data_dir()) return *roaming / "mcp-ai-tovik" / "session_history.json";
    return fs::path("mcp-ai-tovik") / "session_history.json";
}

// The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
std::string pretty_json(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

std::optional<json> read_json_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = buf.str();
    if (!utf8::is_valid(text)) return std::nullopt;
    // With exceptions off, bad or empty text gives a discarded value, tested next.
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

Result<void> save_file(const fs::path& path, const std::string& bytes) {
    static std::mutex table_mutex;
    static std::map<fs::path, std::mutex> per_file;
    std::mutex* file_mutex;
    {
        std::lock_guard lock(table_mutex);
        // Map nodes never move and none is erased, so the pointer outlives table_mutex's lock. The
        // absolute key lets relative and full spellings share one mutex.
        file_mutex = &per_file[fs::absolute(path)];
    }
    std::lock_guard lock(*file_mutex);
    return platform::write_file_atomic(path, bytes);
}

}  // namespace tovik::web
