// The write in place and its restorable copy, one for every system: the
// copy's name and format, the steps of the write and the undoing of one a
// crash cut short. The system's file opens, locks and replaces.
#include "platform/fs_write.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/digest.h"
#include "platform/file_read.h"
#include "platform/fs_write_os.h"

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

// The first line of a restorable copy.
constexpr std::string_view kCopyMagic = "tovik restore copy 1\n";
// The largest copy read back: a copy holds a configuration file.
constexpr std::size_t kMaxCopyBytes = std::size_t{64} << 20;

std::string hex_digits(const std::uint8_t* p, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kHex[p[i] >> 4]);
        out.push_back(kHex[p[i] & 15]);
    }
    return out;
}

std::string digest_text(std::string_view bytes) {
    const auto d = sha256(bytes);
    return hex_digits(d.data(), d.size());
}

// Where the restorable copy of `target` (no link) is kept: named after the
// file's whole path, in `restore_dir` or else in the file's own folder.
fs::path copy_path_of(const fs::path& target, const fs::path& restore_dir) {
    std::error_code ec;
    fs::path whole = fs::weakly_canonical(fs::absolute(target, ec), ec);
    if (whole.empty()) whole = target;
    const std::string key = whole.string();
    const fs::path dir = !restore_dir.empty() ? restore_dir
                         : target.has_parent_path() ? target.parent_path()
                                                    : fs::path(".");
    return dir / (".restore-" + digest_text(key).substr(0, 24));
}

// A restorable copy: its magic, the file it belongs to, the length and
// digest of the content, then the content.
struct RestoreCopy {
    enum class State { none, foreign, torn, whole } state = State::none;
    std::uint64_t volume = 0;
    std::uint64_t id = 0;
    std::string content;
};

std::string copy_text(const fs_os::LockedFile& file, std::string_view content) {
    char header[160];
    std::snprintf(header, sizeof header, "%llu %llu %llu %s\n", static_cast<unsigned long long>(file.volume),
                  static_cast<unsigned long long>(file.id), static_cast<unsigned long long>(content.size()),
                  digest_text(content).c_str());
    return std::string(kCopyMagic) + header + std::string(content);
}

RestoreCopy read_copy(const fs::path& copy) {
    RestoreCopy out;
    FileRead read = read_file_capped(copy, kMaxCopyBytes);
    if (read.status == FileRead::Status::Missing) return out;
    out.state = RestoreCopy::State::foreign;
    if (read.status != FileRead::Status::Read || !fs_os::own_plain_file(copy)) return out;
    const std::string& all = read.bytes;
    if (all.compare(0, kCopyMagic.size(), kCopyMagic) != 0) {
        // Ours only when what there is could be the start of our magic.
        if (all.size() < kCopyMagic.size() && kCopyMagic.substr(0, all.size()) == all) out.state = RestoreCopy::State::torn;
        return out;
    }
    out.state = RestoreCopy::State::torn;
    const std::size_t eol = all.find('\n', kCopyMagic.size());
    if (eol == std::string::npos) return out;
    unsigned long long volume = 0, id = 0, size = 0;
    char digest[65] = {};
    const std::string header = all.substr(kCopyMagic.size(), eol - kCopyMagic.size());
    if (std::sscanf(header.c_str(), "%llu %llu %llu %64s", &volume, &id, &size, digest) != 4) return out;
    std::string content = all.substr(eol + 1);
    if (content.size() != size || digest_text(content) != digest) return out;
    out.state = RestoreCopy::State::whole;
    out.volume = volume;
    out.id = id;
    out.content = std::move(content);
    return out;
}

void drop_copy(const fs::path& copy) {
    fs_os::remove_file(copy);
    fs_os::sync_folder_of(copy);
}

// With the file locked: a whole copy left by a writer that did not finish
// is put back and removed; a torn one (its writer died before touching
// the file) is removed. Gives false when something not ours stands there.
bool restore_from_copy(fs_os::LockedFile& file, const fs::path& copy) {
    RestoreCopy c = read_copy(copy);
    switch (c.state) {
    case RestoreCopy::State::none: return true;
    case RestoreCopy::State::foreign: return false;
    case RestoreCopy::State::torn: break;
    case RestoreCopy::State::whole:
        // A copy of another file (this one was replaced since) is stale.
        if (c.volume == file.volume && c.id == file.id && !fs_os::overwrite(file, c.content)) return false;
        break;
    }
    drop_copy(copy);
    return true;
}

}  // namespace

Result<void> write_in_place(const fs::path& target, std::string_view bytes, const fs::path& restore_dir) {
    if (!restore_dir.empty())
        if (auto made = fs_os::make_private_folder(restore_dir); !made) return made;
    auto opened = fs_os::open_locked(target);
    if (!opened) return make_error(opened.error());
    fs_os::LockedFile& file = *opened;
    auto fail = [&](std::string text) -> Result<void> {
        fs_os::close(file);
        return make_error(std::move(text));
    };
    const fs::path copy = copy_path_of(target, restore_dir);
    if (!restore_from_copy(file, copy)) return fail("恢复文件失败: 副本的位置已被占用");
    auto old = fs_os::read_whole(file);
    if (!old) return fail(old.error());
    auto made = create_file_exclusive(copy, copy_text(file, *old), 0600);
    if (!made) return fail("保存文件副本失败: " + made.error());
    if (!*made) return fail("保存文件副本失败: 副本的位置已被占用");
    fs_os::sync_folder_of(copy);

    if (auto written = fs_os::overwrite(file, bytes); !written) {
        // Whatever went wrong, the old content goes back at once if it can;
        // else the copy stays for the next load.
        if (fs_os::overwrite(file, *old)) drop_copy(copy);
        return fail(written.error());
    }
    drop_copy(copy);
    fs_os::close(file);
    return {};
}

void recover_interrupted_write(const fs::path& path, const fs::path& restore_dir) {
    auto resolved = fs_os::resolve_links(path);
    if (!resolved) return;
    const fs::path target = *resolved;
    remove_stale_temp_files(target, fs_os::kTempMaxAge);
    const fs::path copy = copy_path_of(target, restore_dir);
    if (read_copy(copy).state == RestoreCopy::State::none) return;
    auto opened = fs_os::open_locked(target);
    if (!opened) return;
    (void)restore_from_copy(*opened, copy);
    fs_os::close(*opened);
}

}  // namespace tovik::platform
