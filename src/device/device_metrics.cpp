/*
 * Gathers one snapshot of the machine and turns it into the JSON object that reports it. The
 * probes run afresh on each call, while latency and disk rates are passed in, because measuring
 * them here would cost a network request and a disk test each time. Values that are unknown stay
 * empty optionals until `to_json` writes them as null.
 */
#include "device/device_metrics.hpp"

#include "device/battery.hpp"
#include "device/disk_space.hpp"
#include "device/memory.hpp"
#include "device/network.hpp"
#include "platform/version.hpp"

namespace vesk {

json::Json DeviceMetrics::to_json() const {
    json::Json object = json::Json::object();
    // Null in every report: the struct has no member for this key, yet the key stays present. The
    // same holds for `networkMetered`.
    object["androidSdk"] = nullptr;
    object["appVersion"] = app_version;
    object["batteryPercent"] = json::value_or_null(battery_percent);
    object["charging"] = json::value_or_null(charging);
    object["coordinatorLatencyMs"] = json::value_or_null(coordinator_latency_ms);
    object["diskReadBps"] = json::value_or_null(disk_read_bps);
    object["diskWriteBps"] = json::value_or_null(disk_write_bps);
    object["memoryAvailableBytes"] = memory_available_bytes;
    object["memoryTotalBytes"] = memory_total_bytes;
    object["networkMetered"] = nullptr;
    object["networkDownBps"] = json::value_or_null(network_down_bps);
    object["networkType"] = network_type;
    object["networkUpBps"] = json::value_or_null(network_up_bps);
    object["storageAvailableBytes"] = storage_available_bytes;
    return object;
}

DeviceMetrics collect_metrics(const std::filesystem::path& data_dir,
                              std::optional<std::uint64_t> last_latency_ms,
                              const std::optional<DiskTestResult>& last_disk_test,
                              const ProbeRoots& roots) {
    const MemoryFigures memory = memory_figures(roots);
    const NetworkStatus network = network_status(roots);
    const BatteryStatus battery = battery_status(roots);

    DeviceMetrics metrics;
    metrics.app_version = std::string(kVersion);
    metrics.battery_percent = battery.percent;
    metrics.charging = battery.charging;
    metrics.coordinator_latency_ms = last_latency_ms;
    // Without an earlier test both rates stay empty and become null, which differs from a measured
    // rate of 0.
    if (last_disk_test) {
        metrics.disk_read_bps = last_disk_test->read_bps;
        metrics.disk_write_bps = last_disk_test->write_bps;
    }
    metrics.memory_available_bytes = memory.available_bytes;
    metrics.memory_total_bytes = memory.total_bytes;
    // The probe yields a single link speed, so the same figure is given for both directions.
    metrics.network_down_bps = network.speed_bps;
    metrics.network_type = std::string(network_type_name(network.type));
    metrics.network_up_bps = network.speed_bps;
    // This query is not read-only: it creates `data_dir` when it is missing.
    metrics.storage_available_bytes = disk_space(data_dir).available_bytes;
    return metrics;
}

}  // namespace vesk
