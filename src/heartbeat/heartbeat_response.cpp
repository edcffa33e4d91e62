/*
 * Applies a reply to two configurations through the same helpers: unconditionally to the one
 * passed to apply_to_config, and under conditions to the file's.
 */
#include "heartbeat/heartbeat_response.hpp"

#include "platform/numbers.hpp"

namespace vesk {

namespace {

void apply_assignment(const HeartbeatResponse& reply, Config& config) {
    config.node_id = reply.node_id;
    if (reply.device_name) config.device_name = *reply.device_name;
    config.allow_downloads = reply.policy.allow_downloads;
    config.allow_uploads = reply.policy.allow_uploads;
    config.charging_only = reply.policy.charging_only;
    config.wifi_only = reply.policy.wifi_only;
}

void apply_split(const HeartbeatResponse& reply, Config& config) {
    config.private_quota_bytes = reply.spaces.private_space.quota_bytes;
    config.public_quota_bytes = reply.spaces.public_space.quota_bytes;
    // Derived from both halves, so the total follows the split unless the sum saturates.
    config.quota_bytes = saturating_add(config.private_quota_bytes, config.public_quota_bytes);
}

}  // namespace

void apply_to_config(const HeartbeatResponse& reply, Config& config) {
    apply_assignment(reply, config);
    apply_split(reply, config);
}

void apply_to_config_file(const HeartbeatResponse& reply, const Config& reported, Config& file) {
    if (file.token != reported.token) return;
    apply_assignment(reply, file);
    file.device_key = reported.device_key;
    // Compared before apply_split overwrites the total. If 50 was reported and the file now says
    // 80, the file keeps its split but has already taken the policy.
    if (file.quota_bytes == reported.quota_bytes) apply_split(reply, file);
}

}  // namespace vesk
