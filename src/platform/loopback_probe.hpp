#pragma once

#include <chrono>
#include <cstdint>

namespace vesk {

// How long each loopback address is given to accept: a listener on the same machine answers at
// once, so a longer wait would only delay the answer that nothing listens.
inline constexpr std::chrono::milliseconds kLoopbackProbeTime{200};

// True when something accepts TCP connections on `port` at 127.0.0.1 or ::1 (kLoopbackProbeTime
// each).
bool loopback_listener_reachable(std::uint16_t port);

}  // namespace vesk
