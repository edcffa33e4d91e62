#pragma once

#include <cstdint>
#include <optional>

#include "device/probe_roots.hpp"

namespace vesk {

// Each value is independently unknown when the machine does not tell.
struct BatteryStatus {
    std::optional<std::uint8_t> percent;  // 0 to 100
    std::optional<bool> charging;
    bool operator==(const BatteryStatus&) const = default;
};

// Reads the first battery ("BAT…") under class/power_supply. Never fails, never prints.
BatteryStatus battery_status(const ProbeRoots& roots = {});

}  // namespace vesk
