// What this build runs on, in the names the update service uses, and
// whether a file holds a program this machine can run.
#pragma once
#include <string_view>

namespace tovik::platform {

// "linux" here ("windows" would fetch a Windows program).
std::string_view os_name();

// "x64" or "arm64".
std::string_view arch_name();

// True when `bytes` start like an executable of this machine's own format,
// word size, byte order and processor (on Linux: an ELF header whose class,
// data encoding and e_machine match this build).
bool is_native_executable(std::string_view bytes);

}  // namespace tovik::platform
