// The connection a request that asks for an upgrade hands over to the
// route that takes it (the WebSocket endpoint): the TCP stream, the bytes
// read past the request, the request. Apart from the router, which only
// names it, so that the router's users need not read the stream's types.
#pragma once
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>

#include "web/http/http.h"

namespace tovik::web {

class WebServer;

struct UpgradeRequest {
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;  // bytes read past the request, if any
    Request req;
    std::shared_ptr<WebServer> state;
};

}  // namespace tovik::web
