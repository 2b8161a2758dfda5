// The terminal clients' unsent answer on disk: one private file per
// project beside the input history (~/.tovik/cli_draft_<key>.json, 0600,
// the folder 0700) holding the text and the attached pictures, so that a
// closed window, a signal or a server that died while the user typed
// loses nothing; the next window for the same project starts with it.
// Written a short while after the last change (debounced: typing costs no
// file write per key) and at once on a way out; removed once the answer
// went out. A draft that cannot be written stays in memory; nothing here
// reports failures. Used from the client's main thread only; no locks.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "copilot_cli/types.h"

namespace tovik::copilot_cli {

// How long after the last change the draft is written.
inline constexpr std::chrono::milliseconds kDraftSaveDelay{200};

struct Draft {
    std::string text;
    std::vector<ImageAttachment> images;
    bool empty() const { return text.empty() && images.empty(); }
};

// The notice shown when a window starts with a draft kept from before.
inline constexpr std::string_view kDraftRestoredNotice = "📝 已恢复上次未发送的输入";

class DraftStore {
public:
    using Clock = std::chrono::steady_clock;

    // ~/.tovik/cli_draft_<key>.json for `project`, when the profile folder
    // is known; the key is a hash of the project's name.
    static std::optional<std::filesystem::path> path_for(std::string_view project);

    // No file: a store that keeps nothing.
    explicit DraftStore(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

    // The draft kept in the file; none when there is no file, it is not
    // this user's private file, or it does not hold a draft.
    std::optional<Draft> load() const;

    // Writes `draft` now (an empty one removes the file); nothing is due
    // after it.
    void save(const Draft& draft);

    // Removes the file (the answer went out); nothing is due after it.
    void remove();

    // The draft changed: a save falls due kDraftSaveDelay after the last
    // change.
    void changed(Clock::time_point now = Clock::now());
    // Whether a change waits to be written, and when it falls due.
    bool pending() const { return due_.has_value(); }
    bool due(Clock::time_point now = Clock::now()) const { return due_ && now >= *due_; }
    std::optional<Clock::time_point> due_at() const { return due_; }

    const std::optional<std::filesystem::path>& file() const { return file_; }

private:
    std::optional<std::filesystem::path> file_;
    std::optional<Clock::time_point> due_;
};

}  // namespace tovik::copilot_cli
