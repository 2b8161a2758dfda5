// The summary as terminal Markdown: md4c parses, this renderer writes
// lines with SGR styles.
//
// Paragraphs and headings wrap at `width` columns (words move whole; East
// Asian text breaks between characters) behind a 2-column margin; headings
// lose their "#" marks and are bold (level 1 yellow and underlined, level 2
// cyan and underlined, deeper ones cyan); lists show "• " and "N. ",
// indented 2 columns per level; code blocks stand at column 4 in green and
// are not wrapped; inline code is green, emphasis italic, strong text bold,
// struck text crossed out; quotes stand behind a dark grey "▎ " and are dark
// grey; a thematic break is a line of "─"; links show their text underlined
// and then their address in dark grey; tables get padded columns, a bold
// header and a rule below it (a table wider than `width` is printed row by
// row as "header: cell" lines, so that it stays readable); raw HTML is printed as text. One blank line
// separates blocks (none between the items of a tight list). Control
// characters other than the line feed never reach the output.
#pragma once
#include <string>
#include <string_view>

namespace tovik::copilot_cli::line_mode {

// The rendered lines, each ending in "\n" ("" for a text with no blocks).
std::string render_markdown(std::string_view markdown, size_t width);

}  // namespace tovik::copilot_cli::line_mode
