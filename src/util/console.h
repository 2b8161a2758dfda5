// Tagged lines on standard error. Standard output belongs to the protocol.
#pragma once
#include <string_view>

namespace tovik {

// Writes the text and a line feed to standard error in one write.
void eprintln(std::string_view text);

// Flushes both standard streams and ends the process at once with `code`,
// without running static destructors or joining detached threads.
[[noreturn]] void exit_now(int code);

}  // namespace tovik
