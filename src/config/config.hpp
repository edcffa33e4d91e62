#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/json_members.hpp"
#include "platform/result.hpp"

namespace vesk {

struct User {
    static constexpr std::string_view type_name = "User";

    std::int64_t created_at = 0;
    std::string id;
    std::string role;
    std::string username;

    bool operator==(const User&) const = default;
};

constexpr auto json_members(std::type_identity<User>) {
    return std::tuple{
        json::required_member("createdAt", &User::created_at),
        json::required_member("id", &User::id),
        json::required_member("role", &User::role),
        json::required_member("username", &User::username),
    };
}

inline constexpr std::uint16_t kDefaultPort = 49321;
// A device name is cut to this many Unicode scalar values where it is chosen and where it is
// reported.
inline constexpr std::size_t kMaxDeviceNameCharacters = 80;
// The device key is this many hexadecimal digits.
inline constexpr std::size_t kDeviceKeyLength = 64;

// The node's whole persistent state: one JSON object in the configuration file.
struct Config {
    static constexpr std::string_view type_name = "Config";

    std::string api_origin;
    std::optional<std::string> token;
    std::optional<User> user;
    std::optional<std::string> node_id;
    std::string device_key;
    std::string slot_key = "primary";
    std::string device_name;
    std::uint16_t port = kDefaultPort;
    std::uint64_t quota_bytes = 0;
    std::uint64_t public_quota_bytes = 0;
    std::uint64_t private_quota_bytes = 0;
    std::filesystem::path data_dir;
    bool allow_downloads = true;
    bool allow_uploads = true;
    bool charging_only = false;
    bool wifi_only = false;
    std::optional<std::string> update_manifest_url;

    // Quota > 0 and equal to the saturating sum of its two halves.
    bool storage_configured() const;
    bool operator==(const Config&) const = default;
};

// The file's members in the file's order. Every one is written, absent optional ones as null; a
// missing one reads as a new record has it.
constexpr auto json_members(std::type_identity<Config>) {
    return std::tuple{
        json::required_member("apiOrigin", &Config::api_origin),
        json::nullable_member("token", &Config::token),
        json::nullable_member("user", &Config::user),
        json::nullable_member("nodeId", &Config::node_id),
        json::defaulted_member("deviceKey", &Config::device_key),
        json::defaulted_member("slotKey", &Config::slot_key),
        json::defaulted_member("deviceName", &Config::device_name),
        json::defaulted_member("port", &Config::port),
        json::defaulted_member("quotaBytes", &Config::quota_bytes),
        json::defaulted_member("publicQuotaBytes", &Config::public_quota_bytes),
        json::defaulted_member("privateQuotaBytes", &Config::private_quota_bytes),
        json::defaulted_member("dataDir", &Config::data_dir),
        json::defaulted_member("allowDownloads", &Config::allow_downloads),
        json::defaulted_member("allowUploads", &Config::allow_uploads),
        json::defaulted_member("chargingOnly", &Config::charging_only),
        json::defaulted_member("wifiOnly", &Config::wifi_only),
        json::nullable_member("updateManifestUrl", &Config::update_manifest_url),
    };
}

// The text of the configuration file: pretty-printed, members in the file's order. Fails only
// when the data directory is not valid UTF-8.
Result<std::string> config_file_text(const Config& config);

// Fills in the device key, slot key and device name where they are missing or malformed.
void normalize_identity(Config& config);

// Forgets the session: `token`, `user` and `nodeId` become null; everything else stays.
void sign_out(Config& config);

// The record used before any configuration file exists.
Config default_config();

// The readiness check before the node runs: nothing, or the message that stops it.
Status validate_config(const Config& config);

struct NotConfigured {};
using LoadedConfig = std::variant<Config, NotConfigured>;

Result<LoadedConfig> load_config(const std::filesystem::path& path);
// Parses configuration text, applying the defaults and normalisation of a load.
Result<Config> parse_config(std::string_view text);

}  // namespace vesk
