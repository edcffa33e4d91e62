#include "server/transfer_policy.hpp"

#include "device/battery.hpp"
#include "device/network.hpp"

namespace vesk {

bool transfers_allowed(const Config& config, const ProbeRoots& roots) {
    // This runs for every gated request, so a probe runs only when its switch is on: with the
    // switch off its answer cannot change ours. The network probe needs only the link type,
    // which spares it the speed measurement.
    if (config.wifi_only && network_type(roots) != NetworkType::Wifi) return false;
    if (config.charging_only && !battery_status(roots).charging.value_or(true)) return false;
    return true;
}

}  // namespace vesk
