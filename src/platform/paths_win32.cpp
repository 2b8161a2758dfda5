#include "platform/paths.h"

#include <shlobj.h>
#include <knownfolders.h>

#include <system_error>

#include "platform/win32_dll.h"
#include "platform/win32_text.h"

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

// SHGetKnownFolderPath (shell32) and CoTaskMemFree (ole32), loaded when a
// folder is first asked for.
struct KnownFolderApi {
    decltype(&::SHGetKnownFolderPath) get = nullptr;
    decltype(&::CoTaskMemFree) free = nullptr;
};

const KnownFolderApi* known_folder_api() {
    static const KnownFolderApi api = [] {
        KnownFolderApi a;
        if (!win32::bind(win32::load_system_dll(L"shell32.dll").module, a.get, "SHGetKnownFolderPath") ||
            !win32::bind(win32::load_system_dll(L"ole32.dll").module, a.free, "CoTaskMemFree"))
            a = {};
        return a;
    }();
    return api.get != nullptr ? &api : nullptr;
}

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
    const KnownFolderApi* api = known_folder_api();
    if (api == nullptr) return std::nullopt;
    PWSTR raw = nullptr;
    const HRESULT hr = api->get(id, KF_FLAG_DEFAULT, nullptr, &raw);
    std::optional<fs::path> out;
    if (SUCCEEDED(hr) && raw != nullptr && *raw != L'\0') out = fs::path(raw);
    api->free(raw);
    return out;
}

}  // namespace

std::optional<fs::path> executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (int round = 0; round < 8; ++round) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
    return std::nullopt;
}

std::optional<fs::path> home_dir() { return known_folder(FOLDERID_Profile); }

std::optional<fs::path> roaming_data_dir() { return known_folder(FOLDERID_RoamingAppData); }

std::optional<fs::path> local_data_dir() { return known_folder(FOLDERID_LocalAppData); }

// Windows has no folder of its own for caches: they live in the local one.
std::optional<fs::path> local_cache_dir() { return known_folder(FOLDERID_LocalAppData); }

fs::path temp_dir() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    if (ec || p.empty()) {
        if (auto local = local_data_dir()) return *local / "Temp";
        return fs::path("C:\\Windows\\Temp");
    }
    return p;
}

// The profile's temporary folder is the user's own already; the files
// there carry an access list of their own as well.
fs::path user_temp_dir() { return temp_dir(); }

std::optional<fs::path> downloads_dir() { return known_folder(FOLDERID_Downloads); }

bool windows_folder_layout() { return true; }

}  // namespace tovik::platform
