#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "device/probe_roots.hpp"

namespace vesk {

enum class NetworkType { Wifi, Ethernet, Offline };

// "wifi", "ethernet" or "offline", as reported to the coordinator and to clients.
std::string_view network_type_name(NetworkType type);

struct NetworkStatus {
    NetworkType type = NetworkType::Offline;
    std::optional<std::uint64_t> speed_bps;  // link speed in bits per second, both directions
    bool operator==(const NetworkStatus&) const = default;
};

// Classifies the interface carrying the default route and measures its link speed, asking `ip`
// and `ethtool` (found on PATH) when the kernel files do not tell. Never fails, never prints.
NetworkStatus network_status(const ProbeRoots& roots = {});

// The type alone, exactly as `network_status` reports it, without the speed measurement and so
// without the `ethtool` run a link of unknown speed would cost.
NetworkType network_type(const ProbeRoots& roots = {});

}  // namespace vesk
