#include "platform/socket_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <optional>
#include <vector>

#include "platform/win32_security.h"

namespace tovik::platform {
namespace {

// The process that owns the TCP connection whose local end is `local` and
// whose remote end is `remote`, from the system's connection table; 0 when
// the table names no owner, nothing when there is no such connection.
std::optional<DWORD> owner_of(const sockaddr_in& local, const sockaddr_in& remote) {
    std::vector<char> buf;
    ULONG size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the size query and the read.
    for (int tries = 0; tries < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++tries) {
        buf.resize(size + 4096);
        size = static_cast<ULONG>(buf.size());
        rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (rc != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        // Addresses and ports in network order, each port in the low half.
        if (row.dwLocalAddr == local.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == local.sin_port &&
            row.dwRemoteAddr == remote.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == remote.sin_port)
            return row.dwOwningPid;
    }
    return std::nullopt;
}

// The account a process runs as, as SID text.
std::optional<std::wstring> user_of_process(DWORD pid) {
    win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return std::nullopt;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return std::nullopt;
    win32::Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> buf(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return std::nullopt;
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return std::nullopt;
    std::wstring out(text);
    ::LocalFree(text);
    return out;
}

// Wine keeps no owner for its sockets (every row of its table names process
// 0) and runs every program as the one user of its prefix.
bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

bool loopback_peer_is_own_user(SocketHandle fd) {
    const SOCKET s = static_cast<SOCKET>(fd);
    sockaddr_in self{}, peer{};
    int sl = sizeof self, pl = sizeof peer;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&self), &sl) != 0 || self.sin_family != AF_INET) return false;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET) return false;
    if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return false;

    // The peer's connection has the peer's address as its local end and
    // ours as its remote one.
    const auto pid = owner_of(peer, self);
    if (!pid) return false;
    if (*pid == 0) return running_under_wine();
    if (*pid == ::GetCurrentProcessId()) return true;
    const auto me = win32::current_user_sid();
    const auto them = user_of_process(*pid);
    return me && them && *me == *them;
}

}  // namespace tovik::platform
