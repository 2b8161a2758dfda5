// A helper of the Windows tests: writes the command line it was started
// with (GetCommandLineW) to standard output as UTF-8, and nothing else.
// With TOVIK_RECORD_COMMAND_LINE set (a file path), it appends the line
// and a line feed to that file instead: a stand-in for a program that
// another one starts without a standard output of its own.
// With TOVIK_STAND_IN set, it writes its process id and a line feed
// instead and runs until its standard input ends: a stand-in for the
// server process a terminal client serves.
#include <windows.h>

#include <string>

int wmain() {
    if (::GetEnvironmentVariableW(L"TOVIK_STAND_IN", nullptr, 0) > 0) {
        const std::string id = std::to_string(::GetCurrentProcessId()) + "\n";
        DWORD n = 0;
        ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), id.data(), static_cast<DWORD>(id.size()), &n, nullptr);
        char buf[256];
        while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
        }
        return 0;
    }
    const wchar_t* line = ::GetCommandLineW();
    const int len = static_cast<int>(wcslen(line));
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, line, len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, line, len, out.data(), n, nullptr, nullptr);
    DWORD written = 0;
    wchar_t record[32768];
    const DWORD r = ::GetEnvironmentVariableW(L"TOVIK_RECORD_COMMAND_LINE", record, 32768);
    if (r > 0 && r < 32768) {
        HANDLE f = ::CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return 1;
        out += '\n';
        const BOOL ok = ::WriteFile(f, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
        ::CloseHandle(f);
        return ok ? 0 : 1;
    }
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    return 0;
}
