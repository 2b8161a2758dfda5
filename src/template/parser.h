// The template parser: recursive descent from tokens to the tree of one
// template. Checks what can be checked before a render: tag structure,
// expression syntax, known filter and test names, macro parameters. It
// bounds block nesting and the size of one tag, so that neither it nor the
// renderer runs off the stack. Internal to src/template/.
#pragma once
#include <string>
#include <vector>

#include "template/lexer.h"
#include "template/tree.h"

namespace tovik::web::templating {

// The body of the template `name` from its tokens (as `lex` makes them).
// Throws `EngineError`.
Body parse(std::vector<Token> tokens, const std::string& name);

}  // namespace tovik::web::templating
