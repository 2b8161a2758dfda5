/*
 * Reduces a comma-separated filter to a single level and installs a standard error logger with
 * that level as spdlog's default. Level words are lowercased and "warning" becomes "warn" before
 * they are matched, so spdlog is handed a name it knows. An exception while building the logger
 * comes back as an error result.
 */
#include "util/logging.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>

#include "base/ascii.h"

namespace tovik {
namespace {

bool is_level(std::string_view s) {
    return s == "trace" || s == "debug" || s == "info" || s == "warn" || s == "error" || s == "off";
}

}  // namespace

// The last bare level wins and target directives are only checked: "warn,net=debug" gives warn,
// "info,debug" gives debug. One malformed directive, such as "net=loud", turns the whole filter
// into info.
std::string log_level_from_filter(std::string_view filter) {
    std::string level = "info";
    std::string bare;
    size_t start = 0;
    bool any = false;
    while (start <= filter.size()) {
        size_t comma = filter.find(',', start);
        std::string_view d = filter.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // After the last directive the start moves past the end, which stops the loop; an empty
        // filter still makes one pass.
        start = comma == std::string_view::npos ? filter.size() + 1 : comma + 1;
        while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
        while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
        if (d.empty()) continue;
        any = true;
        size_t eq = d.find('=');
        if (eq == std::string_view::npos) {
            std::string l = ascii_lower(d);
            if (l == "warning") l = "warn";
            if (is_level(l)) {
                bare = l;
            } else {
                // A bare word that is no level names a target: valid, all levels.
                bool ident = true;
                for (char c : d)
                    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) ident = false;
                if (!ident) return "info";
            }
        } else {
            std::string l = ascii_lower(d.substr(eq + 1));
            if (l == "warning") l = "warn";
            if (!is_level(l) || eq == 0) return "info";
        }
    }
    if (!any) return "info";
    // Without a bare level the result is off, so "net=debug" alone gives off.
    return bare.empty() ? "off" : bare;
}

Result<void> install_log_subscriber() {
    try {
        const char* filter = std::getenv("MCP_LOG_LEVEL");
        std::string level = filter ? log_level_from_filter(filter) : "info";
        const char* no_color = std::getenv("NO_COLOR");
        // NO_COLOR set to an empty string counts as unset.
        bool color = !(no_color != nullptr && *no_color != '\0');
        auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
            color ? spdlog::color_mode::always : spdlog::color_mode::never);
        auto logger = std::make_shared<spdlog::logger>("mcp-ai-tovik", sink);
        // The literal Z is true only because the time is formatted in UTC.
        logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
        logger->set_level(spdlog::level::from_str(level));
        spdlog::set_default_logger(logger);
        return {};
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}

}  // namespace tovik
