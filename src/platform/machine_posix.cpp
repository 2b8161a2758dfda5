#include "platform/machine.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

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

// Bounds on what a program header table may claim.
constexpr std::size_t kMaxHeaders = 1024;
constexpr std::size_t kMaxSections = 65280;  // SHN_LORESERVE: more take an extension
constexpr std::uint64_t kMaxInterpreterPath = 4096;

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The dynamic section holds DT_FLAGS_1 with DF_1_PIE.
bool marked_pie(std::string_view section) {
    for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= section.size(); at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d;
        std::memcpy(&d, section.data() + at, sizeof d);
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_PIE) != 0) return true;
    }
    return false;
}

}  // namespace

std::string_view os_name() { return "linux"; }

std::string_view arch_name() { return kArch; }

bool is_native_executable(std::string_view bytes) {
    if (bytes.size() < sizeof(Elf64_Ehdr)) return false;
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);  // in the file's byte order, which must be ours
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return false;
    if (eh.e_ident[EI_CLASS] != kClass || eh.e_ident[EI_DATA] != kData || eh.e_ident[EI_VERSION] != EV_CURRENT)
        return false;
    if (eh.e_machine != kMachine || eh.e_version != EV_CURRENT || eh.e_entry == 0) return false;
    // An object file, a core dump and the like are not programs.
    if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return false;
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum >= kMaxHeaders) return false;
    const auto within = [&](std::uint64_t offset, std::uint64_t size) {
        return offset <= bytes.size() && size <= bytes.size() - offset;
    };
    if (!within(eh.e_phoff, std::uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr))) return false;

    // A file cut short (a download that ended early with a matching
    // digest, say) passes the header checks yet crashes at every start:
    // every segment the headers name, and the section table with each
    // section that has bytes in the file, must lie within it.
    if (eh.e_shnum != 0) {
        if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum >= kMaxSections) return false;
        if (!within(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))) return false;
        for (std::size_t i = 0; i < eh.e_shnum; ++i) {
            Elf64_Shdr sh;
            std::memcpy(&sh, bytes.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
            if (sh.sh_type != SHT_NOBITS && sh.sh_type != SHT_NULL && !within(sh.sh_offset, sh.sh_size)) return false;
        }
    }
    bool runnable_code = false;
    std::optional<std::string> interpreter;
    std::optional<Elf64_Phdr> dynamic;
    for (std::size_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, bytes.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (!within(ph.p_offset, ph.p_filesz)) return false;
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) runnable_code = true;
        if (ph.p_type == PT_DYNAMIC) dynamic = ph;
        if (ph.p_type == PT_INTERP) {
            if (ph.p_filesz < 2 || ph.p_filesz > kMaxInterpreterPath || !within(ph.p_offset, ph.p_filesz)) return false;
            std::string path(bytes.data() + ph.p_offset, ph.p_filesz);
            if (path.back() != '\0') return false;
            path.pop_back();
            interpreter = std::move(path);
        }
    }
    if (!runnable_code) return false;
    // A dynamically linked program starts only through its interpreter,
    // which must be on this machine.
    if (interpreter) return interpreter->front() == '/' && interpreter->find('\0') == std::string::npos &&
                            is_executable_file(*interpreter);
    // Without one: a static program; among position-independent files only
    // one marked as a program (static-pie), not a shared library.
    if (eh.e_type == ET_EXEC) return true;
    return dynamic && within(dynamic->p_offset, dynamic->p_filesz) && marked_pie(bytes.substr(dynamic->p_offset, dynamic->p_filesz));
}

}  // namespace tovik::platform
