// The self-updater.
#pragma once

namespace tovik::update {

// Body of a detached thread: the periodic update check.
void update_check_thread_main();

}  // namespace tovik::update
