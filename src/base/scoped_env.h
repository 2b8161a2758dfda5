// For POSIX tests: environment variables set or unset for the life of the
// object and put back as they were when it goes, in the reverse order of
// the changes, so a variable changed twice ends as it was before the first
// change. Not thread-safe: the environment is the process's, so tests that
// use it change it from the test's own thread while no other thread reads it.
#pragma once
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovik {

class ScopedEnv {
public:
    ScopedEnv() = default;
    // One variable at once: `value` nullptr unsets it.
    ScopedEnv(const std::string& name, const char* value) { set(name, value); }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets `name` to `value`, or unsets it when `value` is nullptr.
    void set(const std::string& name, const char* value) {
        const char* old = ::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }
    void set(const std::string& name, const std::string& value) { set(name, value.c_str()); }
    void unset(const std::string& name) { set(name, nullptr); }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tovik
