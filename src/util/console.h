// Tagged lines on standard error. Standard output belongs to the protocol.
#pragma once
#include <string_view>

namespace tovik {

// Writes the text and a line feed to standard error in one write.
void eprintln(std::string_view text);

}  // namespace tovik
