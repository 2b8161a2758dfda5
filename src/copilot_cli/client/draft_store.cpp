/*
 * Keeps one unsent answer per project in a private file, in the same JSON form as a sent answer.
 * changed() only sets a deadline; the caller watches it and calls save(), which clears it.
 */
#include "copilot_cli/client/draft_store.h"

#include <cstdio>
#include <system_error>

#include "copilot_cli/tcp.h"
#include "platform/paths.h"
#include "platform/private_file.h"

namespace fs = std::filesystem;

namespace tovik::copilot_cli {
namespace {

// 64-bit FNV-1a: a stable file name for any project name.
std::string project_key(std::string_view project) {
    uint64_t h = 0xcbf29ce484222325ull;
    // Hashing unsigned bytes matters for non-ASCII names: a negative char would be sign-extended
    // and give another key.
    for (unsigned char c : project) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // Sixteen hex digits and the terminating zero; leading zeros keep the length fixed.
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

}  // namespace

std::optional<fs::path> DraftStore::path_for(std::string_view project) {
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    return *home / ".tovik" / ("cli_draft_" + project_key(project) + ".json");
}

std::optional<Draft> DraftStore::load() const {
    if (!file_) return std::nullopt;
    auto body = platform::read_private_file(*file_, kMaxAnswerBody);
    if (!body) return std::nullopt;
    auto parsed = cli_feedback_result_from_json(*body);
    if (!parsed) return std::nullopt;
    Draft d{std::move(parsed->feedback), std::move(parsed->images)};
    if (d.empty()) return std::nullopt;
    return d;
}

void DraftStore::save(const Draft& draft) {
    // Cleared before anything can fail, so a failed write is not retried until the next change.
    due_.reset();
    if (!file_) return;
    if (draft.empty()) {
        remove();
        return;
    }
    std::string body;
    try {
        body = cli_feedback_result_to_json(CliFeedbackResult{draft.text, draft.images});
    } catch (const std::exception&) {
        // A draft that cannot be encoded leaves the previous file as it was.
        return;
    }
    (void)platform::ensure_private_dir(file_->parent_path());
    (void)platform::write_private_file(*file_, body);
}

void DraftStore::remove() {
    due_.reset();
    if (!file_) return;
    std::error_code ec;
    fs::remove(*file_, ec);  // a link itself, never what it names
}

void DraftStore::changed(Clock::time_point now) { due_ = now + kDraftSaveDelay; }

}  // namespace tovik::copilot_cli
