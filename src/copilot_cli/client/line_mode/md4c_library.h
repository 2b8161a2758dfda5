// md4c, loaded when the first summary is printed: only the line-mode client
// renders Markdown, so no other mode maps the library at start-up.
#pragma once

#include <md4c.h>

namespace tovik::copilot_cli::line_mode {

using MdParseFunction = int (*)(const MD_CHAR* text, MD_SIZE size, const MD_PARSER* parser, void* userdata);

// md4c's md_parse, or nullptr when the library cannot be loaded (the
// caller then prints the text as it stands). Loaded once per process.
MdParseFunction md4c_parse();

}  // namespace tovik::copilot_cli::line_mode
