#pragma once

// What the node tells its coordinator in every heartbeat: who it is, where it can be reached, how
// much of its quota is used, the machine's metrics and what it has carried out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "device/device_metrics.hpp"
#include "platform/json.hpp"
#include "state/reconciliation.hpp"

namespace vesk {

// `stored_size` of each store's root.
struct StoredUsage {
    std::uint64_t private_bytes = 0;
    std::uint64_t public_bytes = 0;
    bool operator==(const StoredUsage&) const = default;
};

struct HeartbeatReport {
    std::optional<std::string> node_id;  // null until the coordinator has assigned one
    std::string device_key;
    std::string slot_key;
    std::string device_name;
    std::vector<std::string> local_addresses;
    std::uint16_t port = 0;
    std::uint64_t quota_bytes = 0;
    StoredUsage usage;
    DeviceMetrics metrics;
    std::optional<std::uint64_t> test_completed_at;
    Reconciliation reconciliation;

    // Keys in ascending order; "usedBytes" is the saturating sum of the two stores.
    json::Json to_json() const;
};

// The report for `config`, with the device name cut to its first 80 scalar values.
HeartbeatReport build_report(const Config& config, StoredUsage usage,
                             std::vector<std::string> local_addresses, DeviceMetrics metrics,
                             std::optional<std::uint64_t> test_completed_at,
                             Reconciliation reconciliation);

}  // namespace vesk
