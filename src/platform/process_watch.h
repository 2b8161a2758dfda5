// Watching another process for its end. The watch holds that very process
// (a pidfd on Linux, a process handle on Windows), taken while it runs: a
// later process that the system gives the same id is never taken for it.
// Only a process that started before this one is watched, so an id reused
// before the watch was taken is not mistaken for the process it named.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>

namespace tovik::platform {

class ProcessWatch {
public:
    // A watch on process `pid` when it runs and started no later than this
    // process; nothing when there is no such process (it has ended, the id
    // is reused by a younger one) or it cannot be watched.
    static std::optional<ProcessWatch> open_elder(std::uint64_t pid);

    ProcessWatch(ProcessWatch&&) noexcept;
    ProcessWatch& operator=(ProcessWatch&&) noexcept;
    ~ProcessWatch();

    // True once the process has ended. Does not wait.
    bool ended() const;

private:
    struct Handle;
    explicit ProcessWatch(std::unique_ptr<Handle> h);
    std::unique_ptr<Handle> h_;
};

}  // namespace tovik::platform
