#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "coordinator_state.hpp"

namespace dev_coordinator {

// Accepts connections forever, one thread per connection; each serves HTTP/1.1 with keep-alive
// or, after an upgrade, one WebSocket. With `tls`, every connection begins with a TLS handshake
// (HTTPS and wss).
[[noreturn]] void serve(boost::asio::ip::tcp::acceptor& acceptor, CoordinatorState& state,
                        boost::asio::ssl::context* tls);

}  // namespace dev_coordinator
