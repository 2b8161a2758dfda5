// Replacing a file's content so that readers and a crash only ever see the
// old bytes or the new ones, never a mixture or half a file. Where a file
// must be written in place (below), readers may see a mixture while it is
// written, and a crash is undone from a restorable copy. Locks: an
// in-place write holds the file's own lock (flock on POSIX, LockFileEx
// over the whole file on Windows) from before its copy is made until the new content is
// on disk, and takes no other lock meanwhile; a writer holds its temporary
// file's lock until the rename.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tovik::platform {

// Writes `bytes` to a uniquely named temporary file in the folder of the
// file and renames it over the file. An existing file keeps its permission
// bits, its extended attributes and access control list as far as this
// process may set them (and, where the process may set them, its owner and
// group); a new file gets the usual permissions of a freshly created file.
// When `path` is a symbolic link (or a chain of them), the file it finally
// points to is replaced and the link stays a link. The folder must already
// exist. On failure the file is as it was and no temporary file is left
// behind. Only a regular file is replaced: a device, a FIFO, a socket or a
// folder at the path (after the links) stays as it is and fails the write.
// What an open for writing would refuse is refused too: a file without any
// write permission bit (read-only by its owner's choice, whoever runs
// this) or one this process may not write stays as it is.
//
// A file with more than one hard link, and one in a folder that takes no
// new entry, is written in place instead (its links and identity stay):
// writers of one file exclude each other by a lock on it; its old content
// is kept whole and synced first, as a restorable copy in `restore_dir`
// (the file's own folder when empty), and the file gets room for the new
// bytes before any old byte changes. A full disk fails the write with the
// file as it was; a crash midway leaves the copy, from which
// `recover_interrupted_write` puts the old content back.
// Concurrent writers never share a temporary file: the last rename wins.
// Temporary files are named ".{file name}.tmp-{pid}-{n}-{random}" and are
// locked by their writer; those that a killed writer left are removed by
// the next write or recovery of the file.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               const std::filesystem::path& restore_dir = {});

// Undoes what a writer that was killed in the middle of an in-place write
// left: the file's old content is put back from its whole restorable copy
// in `restore_dir` (as write_file_atomic was given it), and a copy that
// was itself cut short goes (the file was not touched yet). Leftover
// temporary files of the file go too. Errors are ignored.
void recover_interrupted_write(const std::filesystem::path& path, const std::filesystem::path& restore_dir = {});

// Removes this user's temporary files of `path` (the pattern above, plain
// files only) whose writer no longer holds them, and any last changed more
// than `age` ago. Errors are ignored.
void remove_stale_temp_files(const std::filesystem::path& path, std::chrono::seconds age);

// True when `name` is exactly a name write_file_atomic gives a temporary
// file of the file named `file_name`: "." `file_name` ".tmp-" then the
// process id and a count in decimal and eight lower-case hexadecimal
// digits, joined by '-', and nothing after them. Any other name (one with
// a suffix of its own, say) belongs to someone else.
template <class Ch>
bool is_temp_file_name(std::basic_string_view<Ch> name, std::basic_string_view<Ch> file_name) {
    constexpr Ch kTmp[] = {'.', 't', 'm', 'p', '-'};
    if (name.size() < 1 + file_name.size() + 5 || name[0] != Ch('.')) return false;
    if (name.substr(1, file_name.size()) != file_name) return false;
    std::basic_string_view<Ch> rest = name.substr(1 + file_name.size());
    if (rest.substr(0, 5) != std::basic_string_view<Ch>(kTmp, 5)) return false;
    rest.remove_prefix(5);
    // Two decimal numbers, each followed by '-'.
    for (int field = 0; field < 2; ++field) {
        std::size_t n = 0;
        while (n < rest.size() && n <= 20 && rest[n] >= Ch('0') && rest[n] <= Ch('9')) ++n;
        if (n == 0 || n > 20 || n == rest.size() || rest[n] != Ch('-')) return false;
        rest.remove_prefix(n + 1);
    }
    if (rest.size() != 8) return false;
    for (Ch c : rest)
        if (!((c >= Ch('0') && c <= Ch('9')) || (c >= Ch('a') && c <= Ch('f')))) return false;
    return true;
}

// Creates a new file at `path` holding `bytes`, with exactly the permission
// bits `mode` (the umask does not apply). Nothing is ever replaced: when
// anything already stands at `path` (a dangling symbolic link included), it
// gives false and writes nothing. Gives true once the bytes are on disk; on
// failure no partial file is left behind.
Result<bool> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes,
                                   unsigned mode);

}  // namespace tovik::platform
