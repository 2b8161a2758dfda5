// Paths and their UTF-8 text. The program keeps paths it is given or
// reports as UTF-8 text; a path made from such a text has to read it as
// UTF-8, which std::filesystem::path's narrow constructor does not do on
// Windows (it reads the bytes in the C locale's encoding there).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace tovik {

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_of_path(const std::filesystem::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tovik
