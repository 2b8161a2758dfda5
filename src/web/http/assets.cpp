/*
 * Finds embedded files by path with a binary search over a sorted table, and picks a Content-Type
 * from a file name's extension.
 */
#include "web/http/assets.h"

#include <algorithm>
#include <string>

#include "base/ascii.h"

namespace tovik::web {

const AssetRecord* AssetTable::find(std::string_view path) const {
    std::string key(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    const std::string_view k = key;
    // Correct only while the table is sorted by path in byte order. lower_bound gives the first
    // path not less than the key, so equality is tested afterwards.
    auto it = std::lower_bound(begin(), end(), k, [](const AssetRecord& r, std::string_view v) { return r.path < v; });
    if (it != end() && it->path == k) return it;
    return nullptr;
}

const AssetRecord* lookup_template_asset(std::string_view name) { return TemplateAssets.find(name); }

std::string_view content_type_for(std::string_view path) {
    std::string_view name = path;
    // Folders are cut off first, so the dot in "dir.js/file" is not taken for an extension.
    if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    // No dot, or a name whose only dot is its first character: no extension.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    const std::string ext = ascii_lower(name.substr(dot + 1));
    if (ext == "css") return "text/css";
    if (ext == "js") return "text/javascript";
    if (ext == "html") return "text/html";
    if (ext == "ico") return "image/x-icon";
    if (ext == "png") return "image/png";
    if (ext == "svg") return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace tovik::web
