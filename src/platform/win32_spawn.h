// Shared by the *_win32.cpp files only: starting a child process with
// exactly the three standard handles given and nothing else inherited.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/win32_text.h"
#include "base/result.h"

namespace tovik::platform::win32 {

// The NUL device, opened so that a child may inherit it.
inline Handle open_null(bool for_writing) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return Handle(::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// A pipe whose one end (the child's) is inheritable: `child_writes` gives
// the child the writing end.
struct Pipe {
    Handle ours;
    Handle theirs;
};
inline Result<Pipe> make_pipe(bool child_writes) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &sa, 0)) return make_error(last_error_text());
    Pipe p{Handle(child_writes ? r : w), Handle(child_writes ? w : r)};
    ::SetHandleInformation(p.ours.get(), HANDLE_FLAG_INHERIT, 0);
    return p;
}

// A handle of this process made inheritable for one child (a duplicate, so
// the original keeps its own flags).
inline Handle inheritable_copy(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return Handle();
    return Handle(dup);
}

struct ChildStart {
    std::wstring application;   // full path of the program
    std::wstring command_line;  // the program's own name first, quoted
    std::optional<std::wstring> cwd;
    std::optional<std::wstring> environment;  // a block of "NAME=value\0" entries ending in "\0"
    HANDLE in = nullptr;
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    DWORD flags = 0;
};

// Starts the child: no console window of its own, only the given standard
// handles inherited (the process's sockets and files stay its own). Gives
// the process handle.
inline Result<Handle> start_child(ChildStart s) {
    std::vector<HANDLE> inherit;
    for (HANDLE h : {s.in, s.out, s.err}) {
        if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
        bool seen = false;
        for (HANDLE x : inherit) seen = seen || x == h;
        if (!seen) inherit.push_back(h);
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return make_error(last_error_text());
    if (!inherit.empty() &&
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
        const std::string why = last_error_text();
        ::DeleteProcThreadAttributeList(list);
        return make_error(why);
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = s.in;
    si.StartupInfo.hStdOutput = s.out;
    si.StartupInfo.hStdError = s.err;
    si.lpAttributeList = list;
    PROCESS_INFORMATION pi{};
    std::wstring line = s.command_line;  // CreateProcessW may write into it
    const BOOL ok = ::CreateProcessW(
        s.application.c_str(), line.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
        s.flags | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
        s.environment ? static_cast<LPVOID>(s.environment->data()) : nullptr,
        s.cwd ? s.cwd->c_str() : nullptr, &si.StartupInfo, &pi);
    const DWORD err = ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    if (!ok) return make_error(error_text(err));
    ::CloseHandle(pi.hThread);
    return Handle(pi.hProcess);
}

}  // namespace tovik::platform::win32
