#pragma once

// Closing a connection whose client may still be sending a body the node did not read. A socket
// closed with unread bytes makes the kernel answer the client with a reset, which destroys the
// answer before the client has read it and fails its send: browsers and curl then report a
// network error instead of the refusal. So the sending side is shut first, which tells the client
// the answer is complete, and what still arrives is read and dropped until the client closes,
// for a short, bounded time and amount.

#include <chrono>
#include <cstdint>

#include "config/node_settings.hpp"
#include "platform/clock.hpp"

namespace vesk {

// Enough for what is in flight on a fast link; more than that is a client that does not listen,
// and it gets the reset.
inline constexpr std::uint64_t kMaxLingerBytes = 64ull << 20;

struct LingerLimits {
    std::chrono::milliseconds time = NodeSettings{}.linger_time;
    std::uint64_t bytes = kMaxLingerBytes;
};

// Shuts down the sending side of `socket` and discards what the peer still sends until it closes
// its side, a limit is reached (the time on `clock`) or reading fails. The caller closes the
// socket afterwards.
void linger_before_close(int socket, const Clock& clock, LingerLimits limits = {});

}  // namespace vesk
