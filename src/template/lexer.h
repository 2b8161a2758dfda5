// The template lexer: splits a source into text and the tokens inside
// `{{ }}` and `{% %}` tags, drops comments, keeps `{% raw %}` blocks as
// text and applies the `-` white-space trims of the delimiters. Syntax
// errors name the template and line. Internal to src/template/.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tovik::web::templating {

enum class Tok { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
    Tok type;
    std::string text;
    int line;
};

// The token as an error message names it.
std::string describe(const Token& t);

// The tokens of `source`, ending in one `Tok::Eof`; `name` is the
// template's, for errors. Throws `EngineError`.
std::vector<Token> lex(std::string_view source, const std::string& name);

}  // namespace tovik::web::templating
