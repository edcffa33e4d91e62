#include "heartbeat/heartbeat_response.hpp"

#include "platform/numbers.hpp"

namespace vesk {

Policy Policy::read(json::ObjectReader& reader) {
    Policy policy;
    policy.allow_downloads = reader.required<bool>("allowDownloads");
    policy.allow_uploads = reader.required<bool>("allowUploads");
    policy.charging_only = reader.required<bool>("chargingOnly");
    policy.wifi_only = reader.required<bool>("wifiOnly");
    return policy;
}

json::Json Policy::to_json() const {
    return {{"allowDownloads", allow_downloads},
            {"allowUploads", allow_uploads},
            {"chargingOnly", charging_only},
            {"wifiOnly", wifi_only}};
}

Quota Quota::read(json::ObjectReader& reader) {
    Quota quota;
    quota.quota_bytes = reader.required<std::uint64_t>("quotaBytes");
    quota.used_bytes = reader.required<std::uint64_t>("usedBytes");
    return quota;
}

json::Json Quota::to_json() const {
    return {{"quotaBytes", quota_bytes}, {"usedBytes", used_bytes}};
}

Spaces Spaces::read(json::ObjectReader& reader) {
    Spaces spaces;
    spaces.private_space = reader.required<Quota>("private");
    spaces.public_space = reader.required<Quota>("public");
    return spaces;
}

json::Json Spaces::to_json() const {
    return {{"private", private_space.to_json()}, {"public", public_space.to_json()}};
}

EraseJob EraseJob::read(json::ObjectReader& reader) {
    EraseJob job;
    job.id = reader.required<std::string>("id");
    job.username = reader.required<std::string>("username");
    return job;
}

json::Json EraseJob::to_json() const {
    return {{"id", id}, {"username", username}};
}

Deletion Deletion::read(json::ObjectReader& reader) {
    Deletion deletion;
    deletion.id = reader.required<std::string>("id");
    deletion.storage = reader.required<std::string>("storage");
    return deletion;
}

json::Json Deletion::to_json() const {
    return {{"id", id}, {"storage", storage}};
}

HeartbeatResponse HeartbeatResponse::read(json::ObjectReader& reader) {
    HeartbeatResponse response;
    response.heartbeat_after_seconds =
        reader.get_or<std::uint64_t>("heartbeatAfterSeconds", kDefaultHeartbeatAfterSeconds);
    response.node_id = reader.required<std::string>("nodeId");
    response.device_name = reader.optional<std::string>("deviceName");
    response.policy = reader.required<Policy>("policy");
    response.spaces = reader.required<Spaces>("spaces");
    response.jobs.envelope_deletions =
        reader.get_or<std::vector<Deletion>>("mivoDeleteMessages", {});
    response.jobs.public_delete_post_ids =
        reader.get_or<std::vector<std::string>>("publicDeletePostIds", {});
    response.run_quick_test = reader.get_or<bool>("runQuickTest", false);
    response.jobs.erase_user_jobs = reader.get_or<std::vector<EraseJob>>("eraseUserJobs", {});
    return response;
}

json::Json HeartbeatResponse::to_json() const {
    json::Json erase_jobs = json::Json::array();
    for (const EraseJob& job : jobs.erase_user_jobs) erase_jobs.push_back(job.to_json());
    json::Json deletions = json::Json::array();
    for (const Deletion& deletion : jobs.envelope_deletions)
        deletions.push_back(deletion.to_json());
    return {{"deviceName", json::value_or_null(device_name)},
            {"eraseUserJobs", std::move(erase_jobs)},
            {"heartbeatAfterSeconds", heartbeat_after_seconds},
            {"mivoDeleteMessages", std::move(deletions)},
            {"nodeId", node_id},
            {"policy", policy.to_json()},
            {"publicDeletePostIds", jobs.public_delete_post_ids},
            {"runQuickTest", run_quick_test},
            {"spaces", spaces.to_json()}};
}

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
    if (file.quota_bytes == reported.quota_bytes) apply_split(reply, file);
}

}  // namespace vesk
