#include "update/updater.h"

namespace tovik::update {

// Not built yet: no update service is asked.
void update_check_thread_main() {}

}  // namespace tovik::update
