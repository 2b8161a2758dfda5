// For tests: a folder of one's own under the system's temporary folder,
// removed with everything in it when the object goes. Symbolic links inside
// it are removed as links; nothing outside the folder is touched.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tovik {

class ScopedTempDir {
public:
    // The folder is "tovik-{tag}-" and a fresh suffix; made, empty, when
    // the constructor returns (a failure throws).
    explicit ScopedTempDir(std::string_view tag = "test") {
        static std::atomic<unsigned> serial{0};
        std::random_device seed;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto name = "tovik-" + std::string(tag) + "-" + std::to_string(++serial) + "-" + std::to_string(seed());
            std::error_code ec;
            if (std::filesystem::create_directory(base / name, ec)) {
                path_ = base / name;
                std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
                return;
            }
        }
        throw std::runtime_error("no temporary folder could be made in " + base.string());
    }
    ~ScopedTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

    // A whole file's bytes; empty when it cannot be read.
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::filesystem::path path_;
};

}  // namespace tovik
