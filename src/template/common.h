// What every part of the template engine shares: the fault that carries an
// error from deep inside the lexer, parser or renderer out to the public
// functions (which turn it into a `Result`), and the white space that tags
// strip and the `trim` and `int` filters skip. Internal to src/template/.
#pragma once
#include <string>
#include <string_view>

namespace tovik::web::templating {

// An error inside the engine; its message already names the template and
// the line.
struct EngineError {
    std::string message;
};

inline std::string in_quotes(std::string_view s) {
    std::string out = "\"";
    out += s;
    out += '"';
    return out;
}

[[noreturn]] inline void fail_at(const std::string& tmpl, int line, const std::string& message) {
    throw EngineError{tmpl + " line " + std::to_string(line) + ": " + message};
}

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline void rstrip(std::string& s) {
    while (!s.empty() && is_space(s.back())) s.pop_back();
}

inline void lstrip(std::string& s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    s.erase(0, i);
}

}  // namespace tovik::web::templating
