#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace vesk {

struct User {
    static constexpr std::string_view type_name = "User";

    std::int64_t created_at = 0;
    std::string id;
    std::string role;
    std::string username;

    static User read(json::ObjectReader& reader);
    json::OrderedJson to_json() const;
    bool operator==(const User&) const = default;
};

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

    static Config read(json::ObjectReader& reader);
    // Fails only when the data directory is not valid UTF-8.
    Result<json::OrderedJson> to_json() const;

    // Quota > 0 and equal to the saturating sum of its two halves.
    bool storage_configured() const;
    bool operator==(const Config&) const = default;
};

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
