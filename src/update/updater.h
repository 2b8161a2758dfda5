// The self-updater's check: asks the update service whether a newer
// version exists and keeps the answer process-wide, where the update
// routes read it and the download takes the package's address, digest and
// size from. The check thread runs it 3 s after start and then every
// 1800 s until a newer version is stored.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovik::update {

inline constexpr std::string_view kVersion = TOVIK_VERSION;
inline constexpr std::chrono::seconds kCheckTimeout{10};
inline constexpr std::chrono::seconds kFirstCheckDelay{3};
inline constexpr std::chrono::seconds kRetryInterval{1800};

// The service's answer.
struct UpdateCheckResponse {
    bool has_update = false;
    std::string latest_version;
    std::string current_version;
    std::string download_url;
    std::string sha256;
    std::uint64_t file_size = 0;
    std::string filename;
    std::string changelog;
    bool force_update = false;
    std::string message;
};

// Reads an answer strictly: one JSON object (or an array of the values in
// field order, at least the first three, at most ten); a repeated key, a
// value of another type (null included) or a missing required key rejects
// it. Unknown keys are ignored.
Result<UpdateCheckResponse> parse_update_check_response(std::string_view body);

// The answer announces an update: `has_update` and a `latest_version`
// newer than this program's own.
bool announces_update(const UpdateCheckResponse& r);

// MCP_UPDATE_SERVER when set and valid UTF-8 (taken as it is, even empty),
// else the build's default.
std::string update_server_base_url();

// "MCP-AI-Tovik/2.0.30 (linux/x64)".
std::string update_user_agent();

// The request URL for a base URL.
std::string update_check_url(std::string_view base);

// The request to the service, made in this process: the reply's body, or
// why there is none.
boost::asio::awaitable<Result<std::string>> fetch_update_check_body();

// One check. An answer that does not announce a newer version comes back
// with `has_update` false. Outside Windows the request is made by a helper
// process (check_helper.h), so that this one never loads OpenSSL for it.
boost::asio::awaitable<Result<UpdateCheckResponse>> check_for_update();

// Body of the hidden `update-check` command, the helper: makes the request
// and writes its outcome to standard output (helper_report). Returns the
// exit code.
int run_update_check_helper();

void store_update_check_result(UpdateCheckResponse r);
std::optional<UpdateCheckResponse> get_update_check_result();

// Checks until a newer version is found and stored, waiting `interval`
// after each check that found none. `check` is check_for_update outside tests.
using UpdateCheck = std::function<boost::asio::awaitable<Result<UpdateCheckResponse>>()>;
boost::asio::awaitable<void> run_update_check_loop(UpdateCheck check, std::chrono::milliseconds interval);
boost::asio::awaitable<void> run_update_check_loop();

// Body of the detached update-check thread.
void update_check_thread_main();

// Removes EXE.old, EXE.new, EXE.tmp and the update script (EXE.update.sh,
// EXE.update.cmd on Windows) beside the running executable; every failure
// is ignored.
void cleanup_update_leftovers();

// The path's whole text, "." and the suffix: app -> app.old.
std::filesystem::path path_with_suffix(const std::filesystem::path& p, std::string_view suffix);

// The running executable as the system reports it, without the
// " (deleted)" the system appends once its name was given to another file.
std::optional<std::filesystem::path> running_executable_path();

}  // namespace tovik::update
