// Changing this process's environment, which its children inherit.
#pragma once
#include <string>

namespace tovik::platform {

// Sets NAME=value, replacing an earlier value; std::getenv sees it at once.
void set_environment_variable(const std::string& name, const std::string& value);

}  // namespace tovik::platform
