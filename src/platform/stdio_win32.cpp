#include "platform/stdio.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/win32_text.h"

namespace tovik::platform {
namespace {

bool is_console(DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    return ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace

bool has_stdin_handle() {
    // A program started from Explorer has no standard input handle at all;
    // one started with the NUL device has a character device that is not a
    // console.
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    const DWORD type = ::GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return false;
    if (type == FILE_TYPE_CHAR && !is_console(STD_INPUT_HANDLE)) return false;
    return true;
}

bool stdin_is_console() { return is_console(STD_INPUT_HANDLE); }

bool stdout_is_console() { return is_console(STD_OUTPUT_HANDLE); }

void ignore_broken_pipe() {
    // Windows has no broken-pipe signal: a write to a closed pipe already
    // fails with an error. What the process must do first instead is to
    // keep the C runtime from turning "\n" into "\r\n" (and a 0x1A into the
    // end of the input) on the standard streams, which carry the protocol's
    // bytes as they are.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
}

namespace {

// UTF-8 bytes of console input not yet handed out (a character may not
// fit the caller's buffer); one console per process.
std::mutex g_console_mu;
std::string g_console_pending;
wchar_t g_high_surrogate = 0;

long read_console(HANDLE h, char* buf, unsigned long size) {
    std::lock_guard lock(g_console_mu);
    while (g_console_pending.empty()) {
        wchar_t wide[4096];
        DWORD got = 0;
        if (!::ReadConsoleW(h, wide, 4096, &got, nullptr)) {
            errno = EIO;
            return -1;
        }
        if (got == 0) return 0;
        std::wstring text;
        if (g_high_surrogate != 0) text.push_back(std::exchange(g_high_surrogate, 0));
        text.append(wide, got);
        // Ctrl+Z at the start of a line ends console input, as for any
        // console program.
        if (const auto z = text.find(L'\x1a'); z != std::wstring::npos && (z == 0 || text[z - 1] == L'\n')) {
            text.resize(z);
            if (text.empty()) return 0;
        }
        // A surrogate pair split across two reads waits for its second half.
        if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
            g_high_surrogate = text.back();
            text.pop_back();
        }
        // The console gives "\r\n" for Enter: a line ends with "\n" alone.
        std::wstring lines;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
            lines.push_back(text[i]);
        }
        g_console_pending = win32::narrow(lines);
    }
    const std::size_t n = std::min<std::size_t>(size, g_console_pending.size());
    std::memcpy(buf, g_console_pending.data(), n);
    g_console_pending.erase(0, n);
    return static_cast<long>(n);
}

}  // namespace

long read_input(int fd, char* buf, unsigned long size) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode)) return read_console(h, buf, size);
    const int n = _read(fd, buf, static_cast<unsigned>(std::min<unsigned long>(size, 1u << 30)));
    return n;
}

}  // namespace tovik::platform
