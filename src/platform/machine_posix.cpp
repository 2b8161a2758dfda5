#include "platform/machine.h"

#include <elf.h>

#include <cstdint>
#include <cstring>

namespace tovik::platform {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "x64";
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "no update package name for this processor"
#endif

constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif

}  // namespace

std::string_view os_name() { return "linux"; }

std::string_view arch_name() { return kArch; }

bool is_native_executable(std::string_view bytes) {
    // e_ident (16 bytes), e_type (2), e_machine (2): the same offsets in
    // both classes.
    if (bytes.size() < sizeof(Elf64_Ehdr)) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (std::memcmp(b, ELFMAG, SELFMAG) != 0) return false;
    if (b[EI_CLASS] != kClass || b[EI_DATA] != kData) return false;
    std::uint16_t machine = 0;
    std::memcpy(&machine, b + 18, sizeof machine);  // in the file's byte order, which is ours
    return machine == kMachine;
}

}  // namespace tovik::platform
