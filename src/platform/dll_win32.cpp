#include "platform/win32_dll.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tovik::platform::win32 {

SystemDll load_system_dll(const wchar_t* name) {
    static std::mutex mutex;
    static std::vector<std::pair<std::wstring, HMODULE>> loaded;
    std::lock_guard lock(mutex);
    for (const auto& [n, m] : loaded)
        if (n == name) return {m, 0};
    // LOAD_LIBRARY_SEARCH_SYSTEM32: System32 and nothing else, so that a
    // DLL of the same name beside the program or in the current folder is
    // never picked up.
    HMODULE m = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) return {nullptr, ::GetLastError()};
    loaded.emplace_back(name, m);
    return {m, 0};
}

}  // namespace tovik::platform::win32
