/*
 * Converts between argument lists and the single command line that Windows programs receive.
 * Quoting and splitting follow the same backslash rules: backslashes are literal unless a run of
 * them ends at a quote. The program name is split by simpler rules than the arguments after it.
 */
#include "platform/command_line.h"

namespace tovik::platform {

std::string quote_windows_argument(std::string_view arg) {
    // An empty argument must be quoted, or it would vanish between the spaces.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    // Length of the current run of backslashes, held back until the next character shows whether
    // they need doubling.
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Every backslash before a quote is doubled, and the quote escaped.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote must not be escaped by trailing backslashes.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string line = quote_windows_argument(program);
    for (const auto& a : args) {
        line.push_back(' ');
        line += quote_windows_argument(a);
    }
    return line;
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = line.size();
    // The program name: no escapes, quotes only group.
    {
        std::string name;
        bool quoted = false;
        for (; i < n; ++i) {
            const char c = line[i];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t')) break;
            name.push_back(c);
        }
        // Added even for an empty line, so the result has at least one element.
        out.push_back(std::move(name));
    }
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        for (; i < n; ++i) {
            const char c = line[i];
            if (c == '\\') {
                std::size_t count = 0;
                while (i < n && line[i] == '\\') {
                    ++count;
                    ++i;
                }
                // Two backslashes before a quote give one backslash and leave the quote to group;
                // three give one backslash and a literal quote.
                if (i < n && line[i] == '"') {
                    arg.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        arg.push_back('"');
                        continue;  // i at the quote, consumed by ++i
                    }
                    --i;  // the quote is handled by the next round
                } else {
                    arg.append(count, '\\');
                    // The run ended one past its last backslash; stepping back makes the loop's
                    // increment land on the character after it.
                    --i;
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes, a doubled quote is a literal one.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg.push_back('"');
                    ++i;
                    continue;
                }
                quoted = !quoted;
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t')) break;
            arg.push_back(c);
        }
        // An unclosed quote simply runs to the end of the line, and a bare "" yields an empty
        // argument.
        out.push_back(std::move(arg));
    }
    return out;
}

}  // namespace tovik::platform
