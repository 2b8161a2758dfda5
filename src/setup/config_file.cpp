#include "setup/config_file.h"


#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/file_read.h"
#include "platform/fs_write.h"
#include "platform/paths.h"
#include "util/console.h"
#include "util/json_text.h"
#include "util/path_text.h"
#include "util/utf8.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tovik::setup {
namespace {

// The largest configuration file that is read: far above any editor's
// settings, and a bound for a file that never ends.
constexpr std::size_t kMaxConfigFileBytes = std::size_t{16} << 20;

bool is_blank(std::string_view s) {
    return s.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

Result<std::string> read_whole_file(const fs::path& path) {
    using Status = platform::FileRead::Status;
    platform::FileRead file = platform::read_file_capped(path, kMaxConfigFileBytes);
    switch (file.status) {
    case Status::Read: return std::move(file.bytes);
    case Status::TooLarge: return make_error("读取配置文件失败: 文件超过 " + std::to_string(kMaxConfigFileBytes >> 20) + " MB");
    case Status::Missing: return make_error(std::string("读取配置文件失败: ") + std::strerror(ENOENT));
    case Status::NoInfo:
    case Status::Failed: break;
    }
    return make_error("读取配置文件失败: " + file.error);
}

// Where the old content of a file written in place is kept until the new
// one is on disk: the program's own folder, private to this user.
fs::path restore_folder() {
    auto home = platform::home_dir();
    return home ? *home / ".mcp-ai-tovik" / "restore" : fs::path();
}

// Something stands at the path that is no regular file (following links):
// a device, a FIFO, a socket. It is never read nor replaced, and said so.
bool refuse_non_regular(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // A folder fails the read and the write by itself, silently as ever.
    if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::regular ||
        st.type() == fs::file_type::directory)
        return false;
    eprintln("[WARN] 配置文件不是普通文件，保持原样: " + utf8::sanitize(utf8_of_path(path)));
    return true;
}

bool same_integer(const json& a, const json& b) {
    using U = json::number_unsigned_t;
    using S = json::number_integer_t;
    const bool au = a.is_number_unsigned();
    const bool bu = b.is_number_unsigned();
    if (au && bu) return a.get<U>() == b.get<U>();
    if (!au && !bu) return a.get<S>() == b.get<S>();
    // One side signed: a negative value never equals an unsigned one.
    const S s = au ? b.get<S>() : a.get<S>();
    const U u = au ? a.get<U>() : b.get<U>();
    return s >= 0 && static_cast<U>(s) == u;
}

}  // namespace

std::string strip_json_comments(std::string_view text) {
    // Every character that matters here is ASCII, and no byte of a multi-byte
    // UTF-8 sequence is, so walking bytes is walking characters.
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    bool in_string = false;
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (in_string) {
            out.push_back(c);
            if (c == '"') {
                in_string = false;
            } else if (c == '\\' && i + 1 < n) {
                out.push_back(text[i + 1]);
                ++i;
            }
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            const std::size_t nl = text.find('\n', i + 2);
            if (nl == std::string_view::npos) break;
            // A CR of a CR LF break belongs to the comment; the LF stays.
            i = nl;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            // The closing star must come after the opening one: "/*/" is
            // still open, "/**/" is a whole comment.
            const std::size_t close = text.find("*/", i + 2);
            if (close == std::string_view::npos) break;
            i = close + 2;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

Result<json> parse_config_text(std::string_view text) {
    // nlohmann skips a leading byte-order mark; these files must not have one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return make_error("解析配置文件失败: 文件以字节顺序标记开头");
    // Nesting below kMaxJsonDepth levels: the 128th is refused.
    JsonReadOptions options;
    options.max_depth = kMaxJsonDepth - 1;
    JsonRead read = read_json(text, options);
    if (read.fault == JsonRead::too_deep) return make_error("解析配置文件失败: 嵌套层数过深");
    if (!read) return make_error("解析配置文件失败: " + read.error);
    return std::move(read.value);
}

Result<json> load_config_file(const fs::path& path, bool strip_comments,
                              const json& starting_document) {
    std::error_code ec;
    // A write that a kill cut short is undone first: the user's last
    // content is back before anything is read.
    platform::recover_interrupted_write(path, restore_folder());
    if (!fs::exists(path, ec) || ec) return starting_document;
    if (refuse_non_regular(path)) return make_error("读取配置文件失败: 不是普通文件");

    auto raw = read_whole_file(path);
    if (!raw) return make_error(raw.error());
    if (!utf8::is_valid(*raw)) return make_error("读取配置文件失败: 文件不是有效的 UTF-8");

    std::string text = strip_comments ? strip_json_comments(*raw) : std::move(*raw);
    if (is_blank(text)) return starting_document;

    auto doc = parse_config_text(text);
    if (!doc) return doc;
    if (!doc->is_object()) return make_error("解析配置文件失败: 顶层不是 JSON 对象");
    return doc;
}

std::string dump_config_document(const json& document) {
    return document.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

Result<void> save_config_file(const fs::path& path, const json& document) {
    const fs::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return make_error("创建配置文件夹失败: " + ec.message());
    }
    if (refuse_non_regular(path)) return make_error("写入配置文件失败: 不是普通文件");
    auto written = platform::write_file_atomic(path, dump_config_document(document), restore_folder());
    if (!written) return make_error("写入配置文件失败: " + written.error());
    return {};
}

fs::path config_backup_path(const fs::path& path) {
    fs::path copy = path;
    copy += ".mcp-ai-tovik.bak";
    return copy;
}

Result<void> save_config_file_with_backup(const fs::path& path, const json& document) {
    std::error_code ec;
    if (fs::exists(path, ec) && !ec) {
        auto raw = read_whole_file(path);
        if (!raw) return make_error(raw.error());
        if (strip_json_comments(*raw) != *raw) {
            const auto status = fs::status(path, ec);
            if (ec) return make_error("读取配置文件失败: " + ec.message());
            auto made = platform::create_file_exclusive(config_backup_path(path), *raw,
                                                        static_cast<unsigned>(status.permissions()) & 07777);
            if (!made) return make_error("保存配置文件备份失败: " + made.error());
        }
    }
    return save_config_file(path, document);
}

bool json_values_equal(const json& a, const json& b) {
    const bool a_int = a.is_number_integer();  // signed or unsigned
    const bool b_int = b.is_number_integer();
    if (a_int || b_int) return a_int && b_int && same_integer(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::null:
            return true;
        case json::value_t::boolean:
            return a.get<bool>() == b.get<bool>();
        case json::value_t::number_float:
            return a.get<double>() == b.get<double>();
        case json::value_t::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_values_equal(a[i], b[i])) return false;
            return true;
        }
        case json::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !json_values_equal(it.value(), *other)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

const json* find_object_chain(const json& document, std::initializer_list<std::string_view> chain) {
    const json* cur = &document;
    for (std::string_view k : chain) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(k);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur->is_object() ? cur : nullptr;
}

json* ensure_object_chain(json& document, std::initializer_list<std::string_view> chain) {
    if (!document.is_object()) return nullptr;
    // Check the links that exist before adding any, so that a refusal
    // leaves the document as it was.
    json* cur = &document;
    auto k = chain.begin();
    for (; k != chain.end(); ++k) {
        auto it = cur->find(*k);
        if (it == cur->end()) break;
        if (!it->is_object()) return nullptr;
        cur = &*it;
    }
    for (; k != chain.end(); ++k) cur = &((*cur)[std::string(*k)] = json::object());
    return cur;
}

}  // namespace tovik::setup
