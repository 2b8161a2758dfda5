// The Windows side of the terminal link: the session id and the port file
// as a private file of this user (replaced atomically, its owner and access
// list checked on every read).
#include "copilot_cli/tcp.h"

#include <winsock2.h>
#include <windows.h>



#include "platform/paths.h"
#include "platform/private_file.h"

namespace tovik::copilot_cli {

namespace fs = std::filesystem;

namespace {

// A port with any padding fits easily; a longer file is not a port file.
constexpr std::size_t kMaxPortFileBytes = 65536;

}  // namespace

std::string current_session_id() { return std::to_string(::GetCurrentProcessId()); }

std::optional<std::uint16_t> read_port_file(const fs::path& path) {
    auto text = platform::read_private_file(path, kMaxPortFileBytes + 1);
    if (!text || text->size() > kMaxPortFileBytes) return std::nullopt;
    return parse_port_text(*text);
}

Result<void> write_port_file(const fs::path& path, std::uint16_t port) {
    return platform::write_private_file(path, std::to_string(port));
}

void remove_port_file(const fs::path& path) { ::DeleteFileW(path.c_str()); }

// The user's own temporary folder is nobody else's to take.
Result<fs::path> server_port_folder() { return platform::user_temp_dir(); }

}  // namespace tovik::copilot_cli
