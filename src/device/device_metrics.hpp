#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "device/disk_test_result.hpp"
#include "device/probe_roots.hpp"
#include "platform/json.hpp"

namespace vesk {

// Facts about the machine reported with every heartbeat.
struct DeviceMetrics {
    std::string app_version;
    std::optional<std::uint8_t> battery_percent;
    std::optional<bool> charging;
    std::optional<std::uint64_t> coordinator_latency_ms;
    std::optional<std::uint64_t> disk_read_bps;
    std::optional<std::uint64_t> disk_write_bps;
    std::uint64_t memory_available_bytes = 0;
    std::uint64_t memory_total_bytes = 0;
    std::optional<std::uint64_t> network_down_bps;
    std::string network_type;
    std::optional<std::uint64_t> network_up_bps;
    std::uint64_t storage_available_bytes = 0;

    // Every member, unknown ones as null, keys in ascending order.
    json::Json to_json() const;
    bool operator==(const DeviceMetrics&) const = default;
};

// Runs the memory, network and battery probes and the free-space query for `data_dir`, and adds
// the two measurements the node keeps. Never fails, never prints.
DeviceMetrics collect_metrics(const std::filesystem::path& data_dir,
                              std::optional<std::uint64_t> last_latency_ms,
                              const std::optional<DiskTestResult>& last_disk_test,
                              const ProbeRoots& roots = {});

}  // namespace vesk
