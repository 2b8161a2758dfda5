/*
 * Sets the variable with setenv, whose last argument 1 replaces an earlier value.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace tovik::platform {

void set_environment_variable(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace tovik::platform
