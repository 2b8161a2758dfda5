// Shared by the *_win32.cpp files only (the image codec's and the
// updater's client's too): DLLs of Windows' own that are
// loaded when first needed rather than imported. Under Wine each of
// shell32, ole32, oleaut32 and winhttp adds tens of milliseconds to every
// start, and most runs never touch them. They are loaded from the system
// folder only, never from the program's folder, the current one or PATH.
#pragma once
#include <windows.h>

#include <string>
#include <type_traits>

namespace tovik::platform::win32 {

// A loaded DLL, or why it could not be loaded (error_text gives the text).
struct SystemDll {
    HMODULE module = nullptr;
    DWORD error = 0;
};

// Loads NAME (e.g. L"winhttp.dll") from the system folder. The first
// successful load is kept for the rest of the run and given to every later
// caller; safe to call from any thread.
SystemDll load_system_dll(const wchar_t* name);

// Looks FUNCTION up in MODULE and stores it in F (a function pointer);
// false, with F null, when the module is null or lacks it.
template <class F>
bool bind(HMODULE module, F& f, const char* function) {
    static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>);
    FARPROC p = module != nullptr ? ::GetProcAddress(module, function) : nullptr;
    // Through the generic function type, which the compiler lets any
    // function pointer become.
    f = reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
    return f != nullptr;
}

}  // namespace tovik::platform::win32
