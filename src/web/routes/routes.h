// The route table of the local web server.
#pragma once
#include <memory>

#include "web/http/router.h"

namespace tovik::web {

class WebServer;

// Every route, bound to the shared state. One line per route.
Router create_router(std::shared_ptr<WebServer> state);

}  // namespace tovik::web
