/*
 * Turns raw input of the terminal client into plain values: a frame body into its text, and one
 * wait on the terminal into one event for the caller. JSON parser exceptions end here as an empty
 * result.
 */
#include "copilot_cli/tui_link.h"

#include <nlohmann/json.hpp>

#include "copilot_cli/tcp.h"

namespace tovik::copilot_cli {

std::optional<std::string> summary_text_of(std::string_view body) {
    try {
        auto j = nlohmann::json::parse(body);
        if (!j.is_object()) return std::nullopt;
        auto it = j.find("text");
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TuiEvent poll_tui_event(EventPoller& poller, tui::InputReader& input) {
    if (poller.peer_flag && !poller.peer_flag->load()) return DisconnectedEvent{};
    // The flag was read before this wait, so a flag cleared while waiting is reported by the next
    // call.
    auto r = input.poll(poller.tick_interval);
    switch (r.status) {
    case tui::InputReader::Status::Event:
        if (auto* k = std::get_if<tui::KeyEvent>(&r.event)) return *k;
        return std::get<tui::PasteEvent>(r.event);
    case tui::InputReader::Status::Timeout: return TickEvent{};
    case tui::InputReader::Status::Closed:
    case tui::InputReader::Status::Failed: return TerminalGoneEvent{};
    }
    return TickEvent{};
}

void remove_own_port_file(const std::string& session_id, uint16_t port) {
    auto path = port_file_path(session_id);
    auto current = read_port_file(path);
    // Only a file naming another port is kept; one that yields no port goes on to removal.
    if (current && *current != port) return;
    remove_port_file(path);
}

}  // namespace tovik::copilot_cli
