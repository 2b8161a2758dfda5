#include "modes/modes.h"

#include "util/console.h"

namespace tovik::modes {

int run_app_mode() {
    eprintln("[ERROR] 独立运行模式尚未提供");
    return 0;
}

}  // namespace tovik::modes
