#include "platform/machine.h"

#include <cstdint>
#include <cstring>

namespace tovik::platform {
namespace {

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "x64";
constexpr std::uint16_t kMachine = 0x8664;  // IMAGE_FILE_MACHINE_AMD64
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "arm64";
constexpr std::uint16_t kMachine = 0xAA64;  // IMAGE_FILE_MACHINE_ARM64
#else
#error "no update package name for this processor"
#endif

std::uint32_t read_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::string_view os_name() { return "windows"; }

std::string_view arch_name() { return kArch; }

bool is_native_executable(std::string_view bytes) {
    // "MZ", the PE header's offset at 0x3C, there "PE\0\0" and the machine;
    // the optional header's magic says PE32+ (64-bit).
    if (bytes.size() < 0x40) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (b[0] != 'M' || b[1] != 'Z') return false;
    const std::uint32_t pe = read_u32(b + 0x3C);
    if (pe > bytes.size() || bytes.size() - pe < 24 + 2) return false;
    if (std::memcmp(b + pe, "PE\0\0", 4) != 0) return false;
    const std::uint16_t machine = static_cast<std::uint16_t>(b[pe + 4] | b[pe + 5] << 8);
    const std::uint16_t characteristics = static_cast<std::uint16_t>(b[pe + 22] | b[pe + 23] << 8);
    const std::uint16_t magic = static_cast<std::uint16_t>(b[pe + 24] | b[pe + 25] << 8);
    // A program, not a library: marked executable, not a DLL.
    constexpr std::uint16_t kExecutableImage = 0x0002, kDll = 0x2000;
    if ((characteristics & kExecutableImage) == 0 || (characteristics & kDll) != 0) return false;
    if (machine != kMachine || magic != 0x20B) return false;
    // A file cut short passes the checks above yet cannot start: the
    // section table and every section's bytes must lie within the file.
    const std::uint16_t sections = static_cast<std::uint16_t>(b[pe + 6] | b[pe + 7] << 8);
    const std::uint16_t optional_size = static_cast<std::uint16_t>(b[pe + 20] | b[pe + 21] << 8);
    const std::uint64_t table = std::uint64_t{pe} + 24 + optional_size;
    constexpr std::uint64_t kSectionHeader = 40;
    if (table + std::uint64_t{sections} * kSectionHeader > bytes.size()) return false;
    for (std::uint16_t i = 0; i < sections; ++i) {
        const unsigned char* sh = b + table + i * kSectionHeader;
        const std::uint64_t raw_size = read_u32(sh + 16);
        const std::uint64_t raw_at = read_u32(sh + 20);
        if (raw_size != 0 && raw_at + raw_size > bytes.size()) return false;
    }
    return true;
}

}  // namespace tovik::platform
