#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "coordinator_state.hpp"

namespace dev_coordinator {

// Accepts connections forever, one thread per connection; each serves HTTP/1.1 with keep-alive
// or, after an upgrade, one WebSocket.
[[noreturn]] void serve(boost::asio::ip::tcp::acceptor& acceptor, CoordinatorState& state);

}  // namespace dev_coordinator
