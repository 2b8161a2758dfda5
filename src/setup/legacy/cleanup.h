// Once per version: removal of older Python-packaged installations.
#pragma once

namespace tovik::setup {

// Body of a detached thread; reports nothing.
void run_legacy_python_cleanup();

}  // namespace tovik::setup
