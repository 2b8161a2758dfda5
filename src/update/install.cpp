/*
 * Downloads an update package, checks its SHA-256, unpacks it and puts the resulting program in
 * place of the running executable. download_and_install_update drives this as one coroutine: it
 * awaits the download, then hands apply_update_package to the work pool, and turns each outcome
 * into a progress state. Progress, the in-progress flag and the script-pending flag are shared by
 * the whole process, so other threads can query them while the task runs. A caller first takes the
 * guard from InProgressGuard::try_acquire and passes it in, which keeps a second update from
 * starting. If the executable can't be replaced directly, a detached script is started to finish
 * the job.
 */
#include "update/install.h"

#include <zlib.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>

#include "platform/digest.h"
#include "platform/install_files.h"
#include "platform/machine.h"
#include "update/http_client.h"
#include "update/restart.h"
#include "update/update_script.h"
#include "update/updater.h"
#include "update/url.h"
#include "util/guarded.h"
#include "util/path_text.h"
#include "util/work_pool.h"

namespace tovik::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Empty until the first report, and afterwards holds the latest one; the final "completed" or
// "failed" state stays readable after the task has ended.
Guarded<std::optional<UpdateProgress>> g_progress;
std::atomic<bool> g_in_progress{false};
// True once an update script has been started, and false again after an update that replaced the
// executable directly.
Guarded<bool> g_script_pending{std::in_place, false};

void set_script_pending(bool v) { *g_script_pending.lock() = v; }

// The download: head, size limits, pieces with progress, digest.
asio::awaitable<Result<std::string>> fetch_package(const std::string& url, const std::string& sha256) {
    ProgressThrottle throttle(ProgressThrottle::Clock::now());
    HttpClientOptions options;
    options.total_timeout = kDownloadTotalTimeout;
    options.connect_timeout = kDownloadConnectTimeout;
    options.read_timeout = kDownloadReadTimeout;
    // Plain http only when both the service and the package are on this machine.
    options.plain_http_to_loopback = is_loopback_url(update_server_base_url()) && is_loopback_url(url);
    auto client = HttpClient::create(options);
    if (!client) co_return make_error("创建 HTTP 客户端失败: " + client.error());

    auto sending = (*client)->get(url);
    auto reply = co_await std::move(sending);
    if (!reply) co_return make_error("下载请求失败: " + reply.error());
    auto& res = **reply;
    if (res.status() < 200 || res.status() > 299) co_return make_error("下载返回错误: " + res.status_text());
    // A reply without a length counts as 0, meaning unknown: it passes the limit check below,
    // reports 0 percent, and is bounded only by the running check in the loop.
    const std::uint64_t declared = res.content_length().value_or(0);
    if (declared > kPackageLimit) co_return make_error("更新包超过 200MB 大小限制");

    std::string body;
    // Safe to reserve in one go because the declared size was held to kPackageLimit just above.
    body.reserve(declared);
    for (;;) {
        auto reading = res.next_piece();
        auto piece = co_await std::move(reading);
        if (!piece) co_return make_error("下载中断: " + piece.error());
        // An empty piece marks the end of the body, not a pause in it.
        if (piece->empty()) break;
        // Checked before appending, so body never grows past the limit even if the server declared
        // less than it sends, or nothing.
        if (body.size() + piece->size() > kPackageLimit) co_return make_error("实际下载数据超过 200MB 大小限制");
        body += *piece;
        const std::uint64_t received = body.size();
        if (throttle.due(received, declared, ProgressThrottle::Clock::now())) {
            set_update_progress({"downloading", std::nullopt, received, declared, progress_percent(received, declared)});
        }
    }
    // The digest of up to 200 MiB takes a while: the work pool's, so the
    // server's thread goes on serving meanwhile.
    auto ex = co_await asio::this_coro::executor;
    // The lambda borrows body, which lives in this coroutine's frame; the await below must finish
    // before body is moved out or destroyed.
    auto hashing = run_on_pool(ex, [&body] { return sha256_hex(body); });
    const std::string actual = co_await std::move(hashing);
    // Compared as exact text, and sha256_hex writes lowercase, so the expected digest must be
    // lowercase hex too.
    if (actual != sha256) co_return make_error("SHA256 校验失败: 期望 " + sha256 + ", 实际 " + actual);
    co_return std::move(body);
}

}  // namespace

void set_update_progress(UpdateProgress p) { *g_progress.lock() = std::move(p); }

std::optional<UpdateProgress> get_update_progress() { return *g_progress.lock(); }

bool update_in_progress() { return g_in_progress.load(); }

bool update_script_pending() { return *g_script_pending.lock(); }

std::optional<InProgressGuard> InProgressGuard::try_acquire() {
    bool expected = false;
    // Test and set happen in one atomic step, so of two callers racing here just one gets a guard.
    if (!g_in_progress.compare_exchange_strong(expected, true)) return std::nullopt;
    return InProgressGuard();
}

InProgressGuard::~InProgressGuard() {
    if (armed_) g_in_progress.store(false);
}

// Rounds down: 2 of 3 bytes gives 66. An unknown size (0) gives 0 instead of dividing by it. More
// bytes than declared gives over 100, such as 150 for 300 of 200; the clamp only keeps the
// conversion to 32 bits defined.
std::uint32_t progress_percent(std::uint64_t received, std::uint64_t declared) {
    if (declared == 0) return 0;
    const double p = static_cast<double>(received) * 100.0 / static_cast<double>(declared);
    return static_cast<std::uint32_t>(std::trunc(std::clamp(p, 0.0, 4294967295.0)));
}

// A report is due when the interval has been exceeded, or at once when received equals declared,
// so the final count isn't swallowed. A time earlier than the last report counts as no time
// elapsed. last_ moves only when a report is due, so refused calls don't postpone the next one.
bool ProgressThrottle::due(std::uint64_t received, std::uint64_t declared, Clock::time_point now) {
    const auto elapsed = now > last_ ? now - last_ : Clock::duration::zero();
    if (received != declared && elapsed <= kProgressInterval) return false;
    last_ = now;
    return true;
}

// The strings are taken by value so that they outlive the caller while the coroutine is suspended.
// file_size serves only the progress reports outside the download; it isn't checked against what
// arrives.
asio::awaitable<void> download_and_install_update(InProgressGuard guard, std::string download_url,
                                                  std::string sha256, std::uint64_t file_size) {
    // `guard` lives in this task's frame: update_in_progress is cleared
    // on every path out of it.
    std::string package;
    try {
        auto fetching = fetch_package(download_url, sha256);
        auto fetched = co_await std::move(fetching);
        if (!fetched) {
            set_update_progress({"failed", "下载失败: " + fetched.error(), 0, file_size, 0});
            co_return;
        }
        package = std::move(*fetched);
    } catch (const std::exception& e) {
        set_update_progress({"failed", std::string("下载失败: ") + e.what(), 0, file_size, 0});
        co_return;
    }
    set_update_progress({"installing", std::nullopt, file_size, file_size, 100});
    // Unpacking, checking and writing the program run on the work pool:
    // requests (the progress route answering "installing" among them) are
    // served meanwhile.
    Result<bool> applied = make_error("");
    // An exception from the pool or the install becomes an error result, so it is reported as
    // "failed" like any other and doesn't escape the task.
    try {
        auto ex = co_await asio::this_coro::executor;
        auto installing = run_on_pool(ex, [&package] { return apply_update_package(package); });
        applied = co_await std::move(installing);
    } catch (const std::exception& e) {
        applied = make_error(e.what());
    }
    if (!applied) {
        set_update_progress({"failed", "安装失败: " + applied.error(), file_size, file_size, 100});
    } else {
        // true from apply_update_package means the script still has to swap the files; false means
        // the new program is already in place.
        set_update_progress({*applied ? "pending_restart" : "completed", std::nullopt, file_size, file_size, 100});
    }
}

std::string sha256_hex(std::string_view bytes) {
    const auto md = platform::sha256(bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(md.size() * 2);
    for (auto b : md) {
        // High half first: the byte 0xAF becomes "af".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

Result<std::string> unpack_package(std::string_view bytes) {
    z_stream zs{};
    // 15 is zlib's largest window, and the added 16 makes it expect a gzip header and trailer
    // instead of a zlib one.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return make_error("解压失败: 无法初始化 gzip 解码器");
    std::string out;
    // The trailer's size field (modulo 2^32) is a good first guess.
    if (bytes.size() >= 4) {
        const auto* t = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 4);
        // Little-endian: the bytes 05 01 00 00 give 261. The top byte is widened before its shift
        // so that it can't land in an int's sign bit.
        const std::uint64_t isize = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<std::uint64_t>(t[3]) << 24);
        // Only a hint, capped because it comes from the package itself; a wrong value costs memory
        // or regrowth, not correctness.
        out.reserve(std::min<std::uint64_t>(isize, kUnpackReadCap));
    }
    std::string failure;
    std::size_t fed = 0;
    char buf[kUnpackBuffer];
    for (;;) {
        // Input is refilled only when the last chunk is used up, since unread bytes would
        // otherwise be skipped.
        if (zs.avail_in == 0 && fed < bytes.size()) {
            const std::size_t n = std::min(kUnpackBuffer, bytes.size() - fed);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
            zs.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = sizeof buf - zs.avail_out;
        // The subtraction can't wrap: the loop ends as soon as out reaches kUnpackReadCap, so out
        // is below it here.
        out.append(buf, std::min<std::uint64_t>(produced, kUnpackReadCap - out.size()));
        if (out.size() >= kUnpackReadCap) break;
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0 && fed == bytes.size()) break;
            // The reset keeps next_in and avail_in, so decoding goes on at the byte after the
            // finished member and its output is appended to the same string.
            inflateReset(&zs);  // another member follows
            continue;
        }
        // No progress with all input handed over means the stream stops before its end. Empty
        // input ends up here on the first pass.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == bytes.size()) {
            failure = "gzip 数据不完整";
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            failure = zs.msg != nullptr ? zs.msg : "gzip 数据损坏";
            break;
        }
    }
    inflateEnd(&zs);
    if (!failure.empty()) return make_error("解压失败: " + failure);
    if (out.size() > kPackageLimit) return make_error("解压数据超过 200MB 大小限制，可能是损坏的更新包");
    return out;
}

Result<void> check_install_dir_writable(const fs::path& exe) {
    // A bare file name has no folder to probe and passes.
    if (!exe.has_parent_path()) return {};
    if (auto probe = platform::probe_folder_writable(exe.parent_path(), ".update_probe"); !probe) {
        return make_error("安装目录不可写（" + probe.error() + "），无法执行更新。\n请将应用移动到可写目录后重试。");
    }
    return {};
}

Result<void> launch_update_script(const fs::path& exe, const fs::path& exe_new) {
    auto made = update_script_for(exe, exe_new);
    if (!made) return make_error("创建更新脚本失败: " + made.error());
    const fs::path script = path_with_suffix(exe, made->suffix);
    if (platform::entry_exists(script)) (void)platform::remove_entry(script);
    auto file = platform::NewFile::create(script);
    if (!file) return make_error("创建更新脚本失败: " + file.error());
    if (auto w = file->write_all(made->text); !w) {
        (void)platform::remove_entry(script);
        return make_error("创建更新脚本失败: " + w.error());
    }
    // Closed before the start below, so the script is complete on disk when it is run; a failed
    // close counts as a failed write.
    if (auto c = file->close(); !c) {
        (void)platform::remove_entry(script);
        return make_error("创建更新脚本失败: " + c.error());
    }
    // After a successful start the script file is left alone, because the detached process still
    // needs it.
    auto started = platform::start_detached_script(script, made->args);
    if (!started) {
        (void)platform::remove_entry(script);
        return make_error("启动更新脚本失败: " + started.error());
    }
    return {};
}

// Runs on a pool thread and blocks. Returns false when the new program is in place, true when a
// started script will do the swap. The new file is built fully under a temporary name first, so
// errors up to the swap leave the running executable untouched.
Result<bool> apply_update_package(std::string_view bytes) {
    auto running = running_executable_path();
    if (!running) return make_error("获取当前可执行文件路径失败: 系统没有给出正在运行的程序的路径");
    const fs::path exe = restart_candidate(utf8_of_path(*running), [](const fs::path& p) { return platform::entry_exists(p); });
    // Probed before unpacking, so an unwritable folder fails early, with no files of the update
    // written.
    if (auto w = check_install_dir_writable(exe); !w) return make_error(w.error());

    auto unpacked = unpack_package(bytes);
    if (!unpacked) return make_error(unpacked.error());
    // Nothing downloaded is put in place unless it is a program of this machine.
    if (!platform::is_native_executable(*unpacked)) return make_error("更新包不是本机可执行文件");

    const fs::path exe_new = path_with_suffix(exe, "new");
    const fs::path exe_old = path_with_suffix(exe, "old");
    const fs::path exe_tmp = path_with_suffix(exe, "tmp");

    // A leftover of a writer that was killed is taken over; the file of
    // one still writing (another process updating the same executable) is
    // not, and this update fails instead.
    auto file = platform::NewFile::claim(exe_tmp);
    if (!file) return make_error("创建临时文件失败: " + file.error());
    auto drop_tmp = [&] { (void)platform::remove_entry(exe_tmp); };
    if (auto w = file->write_all(*unpacked); !w) {
        drop_tmp();
        return make_error("写入临时文件失败: " + w.error());
    }
    // The running executable's permission bits, or "completed" would
    // leave a file that cannot run.
    if (auto m = file->copy_permissions_from(exe); !m) {
        drop_tmp();
        return make_error("写入临时文件失败: " + m.error());
    }
    // Flushed before the renames, so that a crash can't leave the final name on a file whose
    // contents never reached the disk.
    if (auto s = file->sync(); !s) {
        drop_tmp();
        return make_error("同步临时文件到磁盘失败: " + s.error());
    }
    // Renamed while still held: until EXE.tmp is gone, no other writer can
    // take it for a leftover.
    if (auto r = platform::rename_over(exe_tmp, exe_new); !r) {
        drop_tmp();
        return make_error("移动临时文件到目标位置失败: " + r.error());
    }
    // The file now goes by exe_new, so that is the name to remove on failure.
    if (auto c = file->close(); !c) {
        (void)platform::remove_entry(exe_new);
        return make_error("同步临时文件到磁盘失败: " + c.error());
    }

    // The backup of an earlier update would occupy the name the hard link needs.
    if (platform::entry_exists(exe_old)) (void)platform::remove_entry(exe_old);
    // EXE never goes missing: the old file keeps a second name, then the
    // new one takes the first in one rename.
    if (platform::hard_link(exe, exe_old)) {
        // On failure exe still has its own name, so dropping the second one restores the starting
        // state.
        if (auto r = platform::rename_over(exe_new, exe); !r) {
            (void)platform::remove_entry(exe_old);
            return make_error("替换文件失败: " + r.error());
        }
    } else if (platform::rename_over(exe, exe_old)) {
        // Here exe itself was moved away, so a failure has to rename it back.
        if (auto r = platform::rename_over(exe_new, exe); !r) {
            (void)platform::rename_over(exe_old, exe);
            return make_error("替换文件失败: " + r.error());
        }
    } else {
        // exe could be neither linked nor renamed. exe_new stays in place because the script takes
        // it from there.
        if (auto s = launch_update_script(exe, exe_new); !s) return make_error(s.error());
        set_script_pending(true);
        return true;
    }
    (void)platform::sync_folder(exe.parent_path());
    // Clears a pending state left by an earlier update in this process, since this one needs no
    // script.
    set_script_pending(false);
    return false;
}

}  // namespace tovik::update
