/*
 * Builds the whole line in memory first, and ignores a failed write to standard error.
 */
#include "util/console.h"

#include <unistd.h>

#include <string>

#include "platform/io.h"

namespace tovik {

void eprintln(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    (void)platform::write_all(STDERR_FILENO, line);
}

}  // namespace tovik
