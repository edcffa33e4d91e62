/*
 * Builds the heartbeat's content in two steps: build_report gathers the configuration, usage,
 * metrics and reconciliation into one value, and to_json turns that value into the object to send.
 * The reconciliation's lists and the node's own figures end up side by side at the top level.
 */
#include "heartbeat/heartbeat_report.hpp"

#include "platform/numbers.hpp"

namespace vesk {

namespace {

// The configuration's text is valid UTF-8, so every byte that is not a continuation byte starts
// one scalar value.
std::string first_scalar_values(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool starts_value = (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80;
        // The cut falls where value number count + 1 starts, so no character is split: "aéb" with
        // a count of 2 has starts at bytes 0, 1 and 3 and yields the first 3 bytes, "aé".
        if (starts_value && seen++ == count) return text.substr(0, at);
    }
    // Reached when the text holds at most `count` values; it is returned whole.
    return text;
}

}  // namespace

json::Json HeartbeatReport::to_json() const {
    // The reconciliation's lists are members of the report itself.
    json::Json report = json::record_value<json::Json>(reconciliation);
    // Merges into the object above, so a key present in both would take the value given here.
    report.update(json::Json{
        {"deviceKey", device_key},
        {"deviceName", device_name},
        {"localAddresses", local_addresses},
        {"metrics", metrics.to_json()},
        {"nodeId", json::value_or_null(node_id)},
        {"port", port},
        {"protocol", "tus/1.0.0"},
        {"quotaBytes", quota_bytes},
        {"slotKey", slot_key},
        {"spaces",
         {{"privateUsedBytes", usage.private_bytes}, {"publicUsedBytes", usage.public_bytes}}},
        {"testCompletedAt", json::value_or_null(test_completed_at)},
        {"usedBytes", saturating_add(usage.private_bytes, usage.public_bytes)},
    });
    return report;
}

HeartbeatReport build_report(const Config& config, StoredUsage usage,
                             std::vector<std::string> local_addresses, DeviceMetrics metrics,
                             std::optional<std::uint64_t> test_completed_at,
                             Reconciliation reconciliation) {
    HeartbeatReport report;
    report.node_id = config.node_id;
    report.device_key = config.device_key;
    report.slot_key = config.slot_key;
    // Only the report's copy is shortened; the configuration keeps the full name.
    report.device_name = first_scalar_values(config.device_name, kMaxDeviceNameCharacters);
    report.local_addresses = std::move(local_addresses);
    report.port = config.port;
    report.quota_bytes = config.quota_bytes;
    report.usage = usage;
    report.metrics = std::move(metrics);
    report.test_completed_at = test_completed_at;
    report.reconciliation = std::move(reconciliation);
    return report;
}

}  // namespace vesk
