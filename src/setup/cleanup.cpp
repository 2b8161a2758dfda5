#include "setup/cleanup.h"

namespace tovik::setup {

// Not built yet: nothing to clean.
void run_legacy_python_cleanup() {}

}  // namespace tovik::setup
