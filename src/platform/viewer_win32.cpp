#include "platform/viewer.h"

namespace tovik::platform {

// The WebView2 window is not part of this build (its SDK and runtime are
// not available to it): the viewer cannot be started, and the page opens
// in the default browser.
bool viewer_can_start() { return false; }

}  // namespace tovik::platform
