#pragma once

// The coordinator's reply to a heartbeat, read strictly: a missing required member, a duplicated
// member or a wrong type makes the whole reply invalid; unknown members are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/json_members.hpp"

namespace vesk {

// Which transfers the node may serve; stored in the configuration keys of the same names.
struct Policy {
    static constexpr std::string_view type_name = "Policy";

    bool allow_downloads = true;
    bool allow_uploads = true;
    bool charging_only = false;
    bool wifi_only = false;

    bool operator==(const Policy&) const = default;
};

constexpr auto json_members(std::type_identity<Policy>) {
    return std::tuple{
        json::required_member("allowDownloads", &Policy::allow_downloads),
        json::required_member("allowUploads", &Policy::allow_uploads),
        json::required_member("chargingOnly", &Policy::charging_only),
        json::required_member("wifiOnly", &Policy::wifi_only),
    };
}

struct Quota {
    static constexpr std::string_view type_name = "Quota";

    std::uint64_t quota_bytes = 0;
    std::uint64_t used_bytes = 0;  // the coordinator's own figure; the node does not use it

    bool operator==(const Quota&) const = default;
};

constexpr auto json_members(std::type_identity<Quota>) {
    return std::tuple{
        json::required_member("quotaBytes", &Quota::quota_bytes),
        json::required_member("usedBytes", &Quota::used_bytes),
    };
}

// The split of the node's quota between its two stores.
struct Spaces {
    static constexpr std::string_view type_name = "Spaces";

    Quota private_space;
    Quota public_space;

    bool operator==(const Spaces&) const = default;
};

constexpr auto json_members(std::type_identity<Spaces>) {
    return std::tuple{
        json::required_member("private", &Spaces::private_space),
        json::required_member("public", &Spaces::public_space),
    };
}

// Every payload the account `username` owns on this node is to be erased.
struct EraseJob {
    static constexpr std::string_view type_name = "EraseJob";

    std::string id;
    std::string username;

    bool operator==(const EraseJob&) const = default;
};

constexpr auto json_members(std::type_identity<EraseJob>) {
    return std::tuple{
        json::required_member("id", &EraseJob::id),
        json::required_member("username", &EraseJob::username),
    };
}

// One message envelope to delete, from the public store when `storage` is exactly "public".
struct Deletion {
    static constexpr std::string_view type_name = "Deletion";

    std::string id;
    std::string storage;

    bool operator==(const Deletion&) const = default;
};

constexpr auto json_members(std::type_identity<Deletion>) {
    return std::tuple{
        json::required_member("id", &Deletion::id),
        json::required_member("storage", &Deletion::storage),
    };
}

// The work a reply hands the node: accounts to erase and single items to delete.
struct HeartbeatJobs {
    std::vector<EraseJob> erase_user_jobs;
    std::vector<Deletion> envelope_deletions;
    std::vector<std::string> public_delete_post_ids;

    bool operator==(const HeartbeatJobs&) const = default;
};

inline constexpr std::uint64_t kDefaultHeartbeatAfterSeconds = 120;

struct HeartbeatResponse {
    static constexpr std::string_view type_name = "HeartbeatResponse";

    std::uint64_t heartbeat_after_seconds = kDefaultHeartbeatAfterSeconds;
    std::string node_id;
    std::optional<std::string> device_name;  // absent or null: keep the current name
    Policy policy;
    Spaces spaces;
    HeartbeatJobs jobs;
    bool run_quick_test = false;

    // The reply as the coordinator writes it, for scripting one.
    json::Json to_json() const;
    bool operator==(const HeartbeatResponse&) const = default;
};

// The jobs are members of the reply itself; the list's order is the order they are read in, which
// decides the failure reported when several are wrong. An absent device name is written as null.
constexpr auto json_members(std::type_identity<HeartbeatResponse>) {
    using Reply = HeartbeatResponse;
    return std::tuple{
        json::defaulted_member("heartbeatAfterSeconds", &Reply::heartbeat_after_seconds),
        json::required_member("nodeId", &Reply::node_id),
        json::nullable_member("deviceName", &Reply::device_name),
        json::required_member("policy", &Reply::policy),
        json::required_member("spaces", &Reply::spaces),
        json::defaulted_member("mivoDeleteMessages", &Reply::jobs,
                               &HeartbeatJobs::envelope_deletions),
        json::defaulted_member("publicDeletePostIds", &Reply::jobs,
                               &HeartbeatJobs::public_delete_post_ids),
        json::defaulted_member("runQuickTest", &Reply::run_quick_test),
        json::defaulted_member("eraseUserJobs", &Reply::jobs, &HeartbeatJobs::erase_user_jobs),
    };
}

inline json::Json HeartbeatResponse::to_json() const {
    return json::record_value<json::Json>(*this);
}

// Takes the reply's node id, its device name (when it carries one, unchanged), the policy and the
// quota split into `config`; the total quota becomes the saturating sum of the two halves.
void apply_to_config(const HeartbeatResponse& reply, Config& config);

// The same for the configuration file that commands may have changed since `reported`, the
// configuration the report was made from. The file takes the reply only while it holds the session
// the report was sent with (after a `logout` or a new `login` it belongs to another, or to none),
// the device key beside the node id, and the quota split only while its total is the reported one
// (a `setup` meanwhile chose a total that this reply does not divide).
void apply_to_config_file(const HeartbeatResponse& reply, const Config& reported, Config& file);

}  // namespace vesk
