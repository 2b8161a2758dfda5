/*
 * Asks the update service for a newer version and keeps the first answer that announces one in a
 * process-wide slot. The check thread clears leftovers, waits, then runs the loop; each round
 * fetches a body, parses it strictly and clears the update flag unless the version is newer.
 * Outside Windows the fetch goes through a helper process, whose entry point here runs the same
 * fetch and prints the outcome. Failures travel as result values with the failed stage in front,
 * and the loop answers them by waiting and trying again.
 */
#include "update/updater.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/install_files.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "update/check_helper.h"
#include "update/http_client.h"
#include "update/update_script.h"
#include "update/url.h"
#include "update/version.h"
#include "update_settings.h"
#include "util/guarded.h"
#include "util/json_text.h"
#include "util/path_text.h"
#include "util/runtime.h"
#include "util/utf8.h"

namespace tovik::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A check answer is small; a reply beyond this is not one.
constexpr std::size_t kMaxCheckBody = 16 * 1024 * 1024;

// Empty until a check finds a newer version. Both accessors hold the lock for their whole
// statement, so a reader never sees a half-moved answer.
Guarded<std::optional<UpdateCheckResponse>> g_result;

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

// The fields in declaration order; the array form numbers them so.
constexpr std::string_view kFields[] = {"has_update", "latest_version", "current_version", "download_url", "sha256",
                                        "file_size",  "filename",       "changelog",       "force_update", "message"};
// The table's order is shared by the array form and the case numbers in set_field, so a name put
// in the middle shifts both.
constexpr std::size_t kFieldCount = std::size(kFields);
// The required fields must stay the first three entries: the array's minimum length and the search
// for missing keys both count from the front.
constexpr std::size_t kRequiredCount = 3;

// Stores field number `i` from `v`, or says why it cannot.
Result<void> set_field(UpdateCheckResponse& r, std::size_t i, const json& v) {
    // Null is not a string, so it is refused here and not taken as an absent field.
    auto text = [&](std::string& out) -> Result<void> {
        if (!v.is_string()) return make_error(invalid_type(v, "a string"));
        out = v.get<std::string>();
        return {};
    };
    auto flag = [&](bool& out) -> Result<void> {
        if (!v.is_boolean()) return make_error(invalid_type(v, "a boolean"));
        out = v.get<bool>();
        return {};
    };
    switch (i) {
        case 0: return flag(r.has_update);
        case 1: return text(r.latest_version);
        case 2: return text(r.current_version);
        case 3: return text(r.download_url);
        case 4: return text(r.sha256);
        case 5:
            // Only a whole number from zero up passes: -1 and 1.5 are both refused.
            if (!v.is_number_unsigned()) return make_error(invalid_type(v, "u64"));
            r.file_size = v.get<std::uint64_t>();
            return {};
        case 6: return text(r.filename);
        case 7: return text(r.changelog);
        case 8: return flag(r.force_update);
        // Field 9; both callers keep `i` below kFieldCount, so no other number arrives here.
        default: return text(r.message);
    }
}

}  // namespace

Result<UpdateCheckResponse> parse_update_check_response(std::string_view body) {
    auto parsed = parse_json_text(body);
    if (!parsed) return make_error(parsed.error());
    const json& v = parsed->value;
    // Errors about the answer as a whole point at its end; errors about one field point at the end
    // of that field's value.
    const std::string end = at_pos(parsed->value_end);
    UpdateCheckResponse r;

    if (v.is_array()) {
        // Three to ten elements pass. [true, "2.1", "2.0"] fills the first three fields, and the
        // others keep their defaults, such as a file size of 0.
        if (v.size() < kRequiredCount)
            return make_error("invalid length " + std::to_string(v.size()) +
                              ", expected struct UpdateCheckResponse with 10 elements" + end);
        if (v.size() > kFieldCount)
            return make_error("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array" + end);
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (auto ok = set_field(r, i, v[i]); !ok) return make_error(ok.error() + at_pos(parsed->members[i].value_end));
        }
        return r;
    }
    if (!v.is_object()) return make_error(invalid_type(v, "struct UpdateCheckResponse") + end);

    bool seen[kFieldCount] = {};
    // Goes through the recorded members and not the json object, which holds one value per key and
    // so could not show a repetition.
    for (const auto& m : parsed->members) {
        std::size_t i = 0;
        while (i < kFieldCount && kFields[i] != m.key) ++i;
        // Unknown keys leave before the duplicate check, so repeating one does not reject the
        // answer.
        if (i == kFieldCount) continue;
        if (seen[i]) return make_error("duplicate field `" + m.key + "`" + at_pos(m.key_end));
        seen[i] = true;
        // With no duplicates, the object holds exactly this member's value.
        if (auto ok = set_field(r, i, v.at(m.key)); !ok) return make_error(ok.error() + at_pos(m.value_end));
    }
    // Names the first missing key in table order, whatever order the answer used.
    for (std::size_t i = 0; i < kRequiredCount; ++i) {
        if (!seen[i]) return make_error("missing field `" + std::string(kFields[i]) + "`" + end);
    }
    return r;
}

bool announces_update(const UpdateCheckResponse& r) {
    return r.has_update && is_newer_version(r.latest_version, kVersion);
}

std::string update_server_base_url() {
    const char* v = std::getenv("MCP_UPDATE_SERVER");
    if (v != nullptr && utf8::is_valid(v)) return v;
    return kBuiltinUpdateServer;
}

std::string update_user_agent() {
    return "MCP-AI-Tovik/" + std::string(kVersion) + " (" + std::string(platform::os_name()) + "/" +
           std::string(platform::arch_name()) + ")";
}

std::string update_check_url(std::string_view base) {
    return std::string(base) + "/api/update/check?platform=" + std::string(platform::os_name()) +
           "&arch=" + std::string(platform::arch_name()) + "&version=" + std::string(kVersion);
}

// Sends one GET and gathers the body piece by piece; a status outside 200 to 299 ends it before
// any of the body is read.
asio::awaitable<Result<std::string>> fetch_update_check_body() {
    const std::string base = update_server_base_url();
    HttpClientOptions options;
    options.total_timeout = kCheckTimeout;
    options.user_agent = update_user_agent();
    options.plain_http_to_loopback = is_loopback_url(base);
    auto client = HttpClient::create(options);
    if (!client) co_return make_error("创建 HTTP 客户端失败: " + client.error());

    std::string url = update_check_url(base);
    auto sending = (*client)->get(url);
    auto reply = co_await std::move(sending);
    if (!reply) co_return make_error("版本检查请求失败: " + reply.error());
    auto& res = **reply;
    if (res.status() < 200 || res.status() > 299) co_return make_error("版本检查返回错误: " + res.status_text());

    std::string body;
    for (;;) {
        auto reading = res.next_piece();
        auto piece = co_await std::move(reading);
        if (!piece) co_return make_error("解析版本检查响应失败: " + piece.error());
        // An empty piece marks the end of the body.
        if (piece->empty()) break;
        // Tested before appending, so the body never grows past the limit; exactly 16 MiB still
        // passes.
        if (body.size() + piece->size() > kMaxCheckBody) co_return make_error("解析版本检查响应失败: 回复超过 16 MiB");
        body += *piece;
    }
    co_return body;
}

// Fetch, parse, then judge the version. Only the flag is changed when the version is not newer;
// the other fields come back as the service sent them.
asio::awaitable<Result<UpdateCheckResponse>> check_for_update() {
#ifdef _WIN32
    // WinHTTP comes with the system, and most processes map it anyway.
    auto fetching = fetch_update_check_body();
#else
    auto fetching = fetch_update_check_body_in_helper();
#endif
    auto body = co_await std::move(fetching);
    if (!body) co_return make_error(body.error());
    auto record = parse_update_check_response(*body);
    if (!record) co_return make_error("解析版本检查响应失败: " + record.error());
    // Only a newer version is an update, whatever the service says.
    if (!announces_update(*record)) record->has_update = false;
    co_return std::move(*record);
}

namespace {

// Folds success and failure into one report text, so that block_on has a plain string to return.
asio::awaitable<std::string> fetch_and_report() {
    auto fetching = fetch_update_check_body();
    co_return helper_report(co_await std::move(fetching));
}

}  // namespace

// A failed check is still a report: the exit code is 0 whenever the flush succeeds, and the
// outcome has to be read from the text.
int run_update_check_helper() {
    std::string report;
    try {
        auto rt = Runtime::current_thread();
        report = rt->block_on(fetch_and_report());
    } catch (const std::exception& e) {
        // An exception, for example from creating the runtime, becomes a report too, so the parent
        // process gets a reason.
        report = helper_report(make_error("创建 HTTP 客户端失败: " + std::string(e.what())));
    }
    std::fwrite(report.data(), 1, report.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

void store_update_check_result(UpdateCheckResponse r) { *g_result.lock() = std::move(r); }

// Returns a copy made under the lock, which the caller may keep while a later result is stored.
std::optional<UpdateCheckResponse> get_update_check_result() { return *g_result.lock(); }

// `check` is taken by value so that the coroutine's frame owns it. The overload below returns
// before the loop has begun to run, and a reference to its lambda would then dangle.
asio::awaitable<void> run_update_check_loop(UpdateCheck check, std::chrono::milliseconds interval) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (;;) {
        auto checking = check();
        auto r = co_await std::move(checking);
        // Judged again here because `check` can be any function and may hand over an answer whose
        // flag was not corrected.
        if (r && announces_update(*r)) {
            store_update_check_result(std::move(*r));
            co_return;
        }
        // Errors are shown nowhere; the loop never gives up.
        timer.expires_after(interval);
        // The interval starts after the check has finished, so two checks begin at least one
        // interval plus the check's duration apart.
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> run_update_check_loop() {
    return run_update_check_loop([] { return check_for_update(); }, kRetryInterval);
}

// Leftovers go first, before the delay. The thread then stays in block_on until a newer version is
// stored, and ends with it.
void update_check_thread_main() {
    cleanup_update_leftovers();
    std::this_thread::sleep_for(kFirstCheckDelay);
    std::unique_ptr<Runtime> rt;
    // An exception that left the thread's function would end the whole process through
    // std::terminate.
    try {
        rt = Runtime::current_thread();
        rt->block_on(run_update_check_loop());
    } catch (const std::exception&) {
        // No runtime, no checks in this process.
    }
}

fs::path path_with_suffix(const fs::path& p, std::string_view suffix) {
    // Appended to the path's own (native) text: a round trip through a
    // narrow string would not keep a Windows name outside ASCII.
    fs::path out = p;
    // += joins the text without a separator, where /= would make the suffix a name inside a
    // folder.
    out += "." + std::string(suffix);
    return out;
}

// "/opt/app (deleted)" is 18 characters; cutting the 10 of the marker leaves "/opt/app", the name
// beside which the leftovers lie.
std::optional<fs::path> running_executable_path() {
    auto exe = platform::executable_path();
    if (!exe) return std::nullopt;
    static constexpr std::string_view kDeleted = " (deleted)";
    std::string text = utf8_of_path(*exe);
    // The strict comparison keeps a text that is nothing but the marker from being cut to an empty
    // path.
    if (text.size() > kDeleted.size() && text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        text.resize(text.size() - kDeleted.size());
    return path_from_utf8(text);
}

void cleanup_update_leftovers() {
    auto exe = running_executable_path();
    if (!exe) return;
    for (std::string_view suffix : {std::string_view("old"), std::string_view("new"), std::string_view("tmp"),
                                    update_script_suffix()}) {
        const fs::path p = path_with_suffix(*exe, suffix);
        if (!platform::entry_exists(p)) continue;
        // EXE.tmp may be the file of an update another process of this
        // executable is writing: only a leftover nobody holds goes.
        if (suffix == "tmp") {
            // `held` lives until the removal has run; when the claim fails, the file stays.
            if (auto held = platform::NewFile::claim(p)) (void)platform::remove_entry(p);
            continue;
        }
        (void)platform::remove_entry(p);
    }
}

}  // namespace tovik::update
