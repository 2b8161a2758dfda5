// What this build runs on, in the names the update service uses, and
// whether a file holds a program this machine can run.
#pragma once
#include <string_view>

namespace tovik::platform {

// "linux" here ("windows" would fetch a Windows program).
std::string_view os_name();

// "x64" or "arm64".
std::string_view arch_name();

// True when `bytes` are a program this machine can start: its own format,
// word size, byte order and processor, and a program, not an object file
// or a library. On Linux: an ELF executable (or position-independent
// executable) whose class, data encoding and e_machine match this build,
// with executable code, and either the interpreter it names present here
// or none at all (a static program). On Windows: a PE32+ image for this
// processor marked executable and not a DLL. A file cut short is none:
// every segment its headers name (and, on Linux, the section table; on
// Windows every section) lies within `bytes`.
bool is_native_executable(std::string_view bytes);

}  // namespace tovik::platform
