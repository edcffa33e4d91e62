#pragma once

#include <string>
#include <vector>

namespace vesk {

// Hosts whose route tells which local address the machine would use to reach the outside.
// Only the routing table is consulted; no packet is sent.
struct RouteLookupTargets {
    std::string ipv4 = "8.8.8.8";
    std::string ipv6 = "2001:4860:4860::8888";
};

inline constexpr std::size_t kMaxLocalAddresses = 16;

// The machine's IP address texts as `hostname -I` (found on PATH) prints them, or else the source
// address of the route towards `targets`; sorted, without duplicates, at most 16. Possibly empty.
// Never fails, never prints.
std::vector<std::string> local_addresses(const RouteLookupTargets& targets = {});

}  // namespace vesk
