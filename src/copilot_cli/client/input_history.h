// The terminal client's memory of earlier answers, across runs: the file
// ~/.tovik/cli_history.txt (one entry per line, line feeds inside an entry
// written as backslash and "n"), and the walk through it with Up and Down.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "termkit/textarea.h"

namespace tovik::copilot_cli {

inline constexpr size_t kMaxInputHistory = 100;

struct InputHistory {
    std::vector<std::string> entries;  // oldest first; trimmed, never empty
    std::optional<size_t> index;       // the entry shown while walking
    std::string draft;                 // the input box's text when the walk began
    // Entries the user changed during the walk, by index: shown again as
    // changed when the walk comes back to them (nothing typed is lost).
    std::map<size_t, std::string> edited;
    std::optional<std::filesystem::path> file;  // where entries are saved (none: memory only)
};

// ~/.tovik/cli_history.txt, when the profile folder is known.
std::optional<std::filesystem::path> cli_history_path();

// The file's text as entries: lines at LF (a CR before it dropped, a last
// line without LF counted), empty lines skipped, backslash-n as LF.
std::vector<std::string> parse_history_lines(std::string_view text);

// An entry as one line: LF becomes backslash and "n"; nothing else changes.
std::string escape_history_entry(std::string_view entry);

// The whole file for these entries: each escaped, each followed by LF.
std::string encode_history(const std::vector<std::string>& entries);

// Loads the entries of `file`; a missing, unreadable or non-UTF-8 file (or
// no file) gives none.
InputHistory load_input_history(std::optional<std::filesystem::path> file);

// Records an answer: trimmed; nothing when empty or equal to the newest
// entry; otherwise appended (the oldest dropped above 100), the walk ended
// and the file rewritten. The folder is created 0700, the file written
// 0600 through a temporary file and a rename, so answers stay private and
// a reader never sees half a file. Failures are silent.
void submit_input(InputHistory& h, std::string_view text);

// Up: starts a walk at the newest entry (keeping the box's text as the
// draft) or steps to an older one, and puts it into the box. Nothing with
// no entries or at the oldest.
void history_prev(InputHistory& h, termkit::TextArea& box);

// Down: steps to a newer entry, or past the newest back to the draft as
// it was when the walk began; not past an entry the user changed and did
// not send or clear. Nothing when not walking. An entry the user changed
// while it was shown keeps the change for the rest of the walk.
void history_next(InputHistory& h, termkit::TextArea& box);

// A fresh box holding `text` with the cursor after it.
void set_input_text(termkit::TextArea& box, std::string_view text);

}  // namespace tovik::copilot_cli
