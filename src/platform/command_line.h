// Windows command lines: a child gets one string, which its C runtime
// (CommandLineToArgvW's rules) splits back into arguments. These functions
// quote each argument so that the split gives back exactly what was meant.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tovik::platform {

// One argument quoted by the Microsoft C runtime's rules: left as it is
// when it is not empty and holds no blank, tab, newline, vertical tab or
// '"'; else put in double quotes, with the backslashes before a '"' (and
// before the closing quote) doubled and each '"' escaped.
std::string quote_windows_argument(std::string_view arg);

// The program (quoted the same way) and its arguments, separated by blanks.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

// Splits a command line the way the C runtime does for argv (the inverse of
// windows_command_line): the first item by the program-name rule (up to
// the next blank, or between quotes, no escapes), the rest by the
// backslash and quote rules.
std::vector<std::string> split_windows_command_line(std::string_view line);

}  // namespace tovik::platform
