// A process handle of the watched process, opened for waiting: it is
// signalled once that process has ended, and keeps its id from being given
// to another process while it is open.
#include "platform/process_watch.h"

#include <windows.h>

#include "platform/win32_text.h"

namespace tovik::platform {
namespace {

std::optional<ULONGLONG> creation_time(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

struct ProcessWatch::Handle {
    win32::Handle process;
};

ProcessWatch::ProcessWatch(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
ProcessWatch::ProcessWatch(ProcessWatch&&) noexcept = default;
ProcessWatch& ProcessWatch::operator=(ProcessWatch&&) noexcept = default;
ProcessWatch::~ProcessWatch() = default;

std::optional<ProcessWatch> ProcessWatch::open_elder(std::uint64_t pid) {
    if (pid == 0 || pid > 0xffffffffu) return std::nullopt;
    auto h = std::make_unique<Handle>();
    h->process = win32::Handle(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!h->process.valid()) return std::nullopt;
    if (::WaitForSingleObject(h->process.get(), 0) != WAIT_TIMEOUT) return std::nullopt;
    const auto theirs = creation_time(h->process.get());
    const auto ours = creation_time(::GetCurrentProcess());
    if (!theirs || !ours || *theirs > *ours) return std::nullopt;
    return ProcessWatch(std::move(h));
}

bool ProcessWatch::ended() const { return ::WaitForSingleObject(h_->process.get(), 0) != WAIT_TIMEOUT; }

}  // namespace tovik::platform
