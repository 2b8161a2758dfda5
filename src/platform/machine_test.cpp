/*
 * Checks is_native_executable against a real program of this system and against altered copies of
 * it. The untouched bytes must be accepted; each table entry then breaks one property in a fresh
 * copy, which must be refused. A copy made to look static must still pass.
 */
#include "platform/machine.h"

#include <elf.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tovik::platform {
namespace {

std::string file_bytes(const char* path) {
    // A path that cannot be opened gives an empty string, which native_program skips by its size
    // check.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// A program this machine starts: a small one of the system's own where
// there is one (this test binary is hundreds of megabytes in a sanitizer
// build, and each case below works on a copy).
std::string native_program() {
    for (const char* path : {"/bin/true", "/usr/bin/true"}) {
        std::string bytes = file_bytes(path);
        if (bytes.size() > sizeof(Elf64_Ehdr)) return bytes;
    }
    return file_bytes("/proc/self/exe");
}

// Overwrites the bytes at offset `at` in place; the caller keeps the whole value inside the
// string. memcpy serves because the offset need not be aligned for T.
template <class T>
void poke(std::string& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Turns the program headers of `a` and `b` into unused ones.
void drop_headers(std::string& bytes, const Elf64_Ehdr& h, Elf64_Word a, Elf64_Word b) {
    for (std::size_t i = 0; i < h.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, bytes.data() + h.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == a || ph.p_type == b) {
            // Retyped rather than cut out, so the header count and every file offset stay valid.
            ph.p_type = PT_NULL;
            std::memcpy(bytes.data() + h.e_phoff + i * sizeof ph, &ph, sizeof ph);
        }
    }
}

TEST(NativeExecutable, OnlyProgramsThisMachineCanStart) {
    const std::string self = native_program();
    ASSERT_GT(self.size(), sizeof(Elf64_Ehdr));
    EXPECT_TRUE(is_native_executable(self));

    Elf64_Ehdr eh;
    std::memcpy(&eh, self.data(), sizeof eh);
    struct Case {
        const char* what;
        void (*change)(std::string&, const Elf64_Ehdr&);
    };
    // The lambdas capture nothing, so they convert to plain function pointers. For the headers
    // past the end, e_phoff equals the file size: the offset itself is still allowed, but no bytes
    // remain for the table.
    const Case cases[] = {
        {"an object file", [](std::string& b, const Elf64_Ehdr&) { poke<Elf64_Half>(b, offsetof(Elf64_Ehdr, e_type), ET_REL); }},
        {"a core dump", [](std::string& b, const Elf64_Ehdr&) { poke<Elf64_Half>(b, offsetof(Elf64_Ehdr, e_type), ET_CORE); }},
        {"another processor",
         [](std::string& b, const Elf64_Ehdr& h) {
             poke<Elf64_Half>(b, offsetof(Elf64_Ehdr, e_machine), h.e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64);
         }},
        {"no entry point", [](std::string& b, const Elf64_Ehdr&) { poke<Elf64_Addr>(b, offsetof(Elf64_Ehdr, e_entry), 0); }},
        {"program headers past the end",
         [](std::string& b, const Elf64_Ehdr&) { poke<Elf64_Off>(b, offsetof(Elf64_Ehdr, e_phoff), b.size()); }},
        {"a missing interpreter",
         [](std::string& b, const Elf64_Ehdr& h) {
             for (std::size_t i = 0; i < h.e_phnum; ++i) {
                 Elf64_Phdr ph;
                 std::memcpy(&ph, b.data() + h.e_phoff + i * sizeof ph, sizeof ph);
                 if (ph.p_type == PT_INTERP) b[ph.p_offset + 1] = 'X';  // "/Xib64/ld-..."
             }
         }},
        {"position-independent without an interpreter or the program mark (a library)",
         [](std::string& b, const Elf64_Ehdr& h) { drop_headers(b, h, PT_INTERP, PT_DYNAMIC); }},
    };
    for (const auto& c : cases) {
        std::string b = self;
        // eh was read from the untouched program, so a change can find the header table by it.
        c.change(b, eh);
        EXPECT_FALSE(is_native_executable(b)) << c.what;
    }
    // One byte less than an ELF header, so the first size check refuses it.
    EXPECT_FALSE(is_native_executable(self.substr(0, sizeof(Elf64_Ehdr) - 1)));

    // A static program needs no interpreter.
    std::string fixed = self;
    drop_headers(fixed, eh, PT_INTERP, PT_INTERP);
    // Without an interpreter, ET_EXEC is accepted at once, while ET_DYN would also need the
    // DF_1_PIE mark.
    poke<Elf64_Half>(fixed, offsetof(Elf64_Ehdr, e_type), ET_EXEC);
    EXPECT_TRUE(is_native_executable(fixed));
    // The padding makes the text longer than an ELF header, so it is the magic number that refuses
    // it and not the size.
    EXPECT_FALSE(is_native_executable("#!/bin/sh\necho not a program\n" + std::string(64, '\n')));
}

}  // namespace
}  // namespace tovik::platform
