// A helper of the Windows tests: writes the command line it was started
// with (GetCommandLineW) to standard output as UTF-8, and nothing else.
#include <windows.h>

#include <string>

int wmain() {
    const wchar_t* line = ::GetCommandLineW();
    const int len = static_cast<int>(wcslen(line));
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, line, len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, line, len, out.data(), n, nullptr, nullptr);
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    return 0;
}
