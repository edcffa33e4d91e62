#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace vesk {

// Connections that may wait for an accept on each socket; beyond it the kernel refuses them.
inline constexpr int kListenBacklog = 128;

struct ListenSocket {
    UniqueFd fd;
    std::string address;  // "[::]:49321" or "0.0.0.0:49321"
};

// Binds the IPv6 wildcard and then the IPv4 wildcard on `port`, keeping what a dual-stack or
// single-stack host needs; fails only when neither can be bound.
Result<std::vector<ListenSocket>> bind_listen_sockets(std::uint16_t port);

}  // namespace vesk
