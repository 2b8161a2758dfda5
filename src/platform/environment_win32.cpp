#include "platform/environment.h"

#include <cstdlib>

#include "platform/win32_text.h"

namespace tovik::platform {

void set_environment_variable(const std::string& name, const std::string& value) {
    // Both copies: the C runtime's (std::getenv) and the process block that
    // CreateProcessW hands to children.
    ::_putenv_s(name.c_str(), value.c_str());
    ::SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str());
}

}  // namespace tovik::platform
