#pragma once

#include <cstdint>

namespace vesk {

// True when something accepts TCP connections on `port` at 127.0.0.1 or ::1 (200 ms each).
bool loopback_listener_reachable(std::uint16_t port);

}  // namespace vesk
