#include "desktop/window.h"

#include "util/console.h"

namespace tovik::desktop {

void run_native_window(const std::string& url, const std::string& title) {
    eprintln("[ERROR] 原生窗口尚未提供: " + url);
    exit_now(0);
}

}  // namespace tovik::desktop
