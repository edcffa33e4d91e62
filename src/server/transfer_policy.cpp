#include "server/transfer_policy.hpp"

#include "device/battery.hpp"
#include "device/network.hpp"

namespace vesk {

bool transfers_allowed(const Config& config, const ProbeRoots& roots) {
    // Both probes run for every gated request, whatever the switches say; the network probe
    // needs only the link type, which spares it the speed measurement.
    const NetworkType network = network_type(roots);
    const BatteryStatus battery = battery_status(roots);
    const bool network_ok = !config.wifi_only || network == NetworkType::Wifi;
    const bool power_ok = !config.charging_only || battery.charging.value_or(true);
    return network_ok && power_ok;
}

}  // namespace vesk
