#pragma once

#include "config/config.hpp"
#include "device/probe_roots.hpp"

namespace vesk {

// Whether the owner's policy lets transfers run on this machine right now: `wifiOnly` needs a
// Wi-Fi link, `chargingOnly` needs a battery that is not known to be discharging (a machine
// without a readable battery counts as charging).
bool transfers_allowed(const Config& config, const ProbeRoots& roots = {});

}  // namespace vesk
