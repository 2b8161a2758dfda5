// Download and installation of the announced package: one download per
// process at a time, every step recorded in the progress record the page
// polls. The package is a gzip stream holding the new executable; its
// SHA-256 is taken over the bytes as downloaded.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovik::update {

inline constexpr std::uint64_t kPackageLimit = 209'715'200;      // 200 MiB
inline constexpr std::uint64_t kUnpackReadCap = kPackageLimit + 1;
inline constexpr std::size_t kUnpackBuffer = 32 * 1024;
inline constexpr std::chrono::seconds kDownloadConnectTimeout{15};
inline constexpr std::chrono::seconds kDownloadReadTimeout{60};
inline constexpr std::chrono::seconds kDownloadTotalTimeout{600};
inline constexpr std::chrono::milliseconds kProgressInterval{200};

struct UpdateProgress {
    std::string status;  // downloading, installing, completed, pending_restart, failed
    std::optional<std::string> error;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::uint32_t percent = 0;
};

void set_update_progress(UpdateProgress p);
std::optional<UpdateProgress> get_update_progress();

// True while a download runs (held by an InProgressGuard).
bool update_in_progress();

// The last installation left the swap to the update script.
bool update_script_pending();

// Holds update_in_progress for one download task and clears it when it
// ends, however the task ends (also when it is dropped before it ran).
class InProgressGuard {
public:
    // The compare-and-exchange from false to true; nothing when a download
    // is running already.
    static std::optional<InProgressGuard> try_acquire();
    InProgressGuard(InProgressGuard&& o) noexcept : armed_(o.armed_) { o.armed_ = false; }
    InProgressGuard& operator=(InProgressGuard&&) = delete;
    ~InProgressGuard();

private:
    InProgressGuard() = default;
    bool armed_ = true;
};

// received × 100 ÷ declared in double precision, clamped to 0..2^32-1 and
// truncated; 0 when nothing was declared.
std::uint32_t progress_percent(std::uint64_t received, std::uint64_t declared);

// When to write the progress while pieces arrive: when more than 200 ms
// went by since the last write, and when the received count reaches the
// declared length.
class ProgressThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit ProgressThrottle(Clock::time_point start) : last_(start) {}
    bool due(std::uint64_t received, std::uint64_t declared, Clock::time_point now);

private:
    Clock::time_point last_;
};

// Downloads, verifies and installs; reports only through the progress.
boost::asio::awaitable<void> download_and_install_update(InProgressGuard guard, std::string download_url,
                                                         std::string sha256, std::uint64_t file_size);

// Installs the downloaded package: true when the swap is left to the
// update script, false when the executable was replaced.
Result<bool> apply_update_package(std::string_view bytes);

// The unpacked package (at most kUnpackReadCap bytes are read).
Result<std::string> unpack_package(std::string_view gzip_bytes);

Result<void> check_install_dir_writable(const std::filesystem::path& exe);

// Writes this system's update script beside the executable (EXE.update.sh,
// or EXE.update.cmd on Windows) and starts it; it waits for this process
// to end, moves EXE.new over EXE and starts EXE after the move.
Result<void> launch_update_script(const std::filesystem::path& exe, const std::filesystem::path& exe_new);

// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tovik::update
