#include "config/config.hpp"

#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/build_settings.hpp"
#include "config/paths.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"

namespace fs = std::filesystem;

namespace vesk {

User User::read(json::ObjectReader& reader) {
    User user;
    user.created_at = reader.required<std::int64_t>("createdAt");
    user.id = reader.required<std::string>("id");
    user.role = reader.required<std::string>("role");
    user.username = reader.required<std::string>("username");
    return user;
}

json::OrderedJson User::to_json() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["createdAt"] = created_at;
    out["id"] = id;
    out["role"] = role;
    out["username"] = username;
    return out;
}

Config Config::read(json::ObjectReader& reader) {
    Config config;
    config.api_origin = reader.required<std::string>("apiOrigin");
    config.token = reader.optional<std::string>("token");
    config.user = reader.optional<User>("user");
    config.node_id = reader.optional<std::string>("nodeId");
    config.device_key = reader.get_or<std::string>("deviceKey", "");
    config.slot_key = reader.get_or<std::string>("slotKey", "primary");
    config.device_name = reader.get_or<std::string>("deviceName", "");
    config.port = reader.get_or<std::uint16_t>("port", kDefaultPort);
    config.quota_bytes = reader.get_or<std::uint64_t>("quotaBytes", 0);
    config.public_quota_bytes = reader.get_or<std::uint64_t>("publicQuotaBytes", 0);
    config.private_quota_bytes = reader.get_or<std::uint64_t>("privateQuotaBytes", 0);
    config.data_dir = reader.get_or<std::string>("dataDir", "");
    config.allow_downloads = reader.get_or<bool>("allowDownloads", true);
    config.allow_uploads = reader.get_or<bool>("allowUploads", true);
    config.charging_only = reader.get_or<bool>("chargingOnly", false);
    config.wifi_only = reader.get_or<bool>("wifiOnly", false);
    config.update_manifest_url = reader.optional<std::string>("updateManifestUrl");
    return config;
}

namespace {

bool is_hex_key(std::string_view key) {
    if (key.size() != kDeviceKeyLength) return false;
    for (char c : key)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

Result<json::OrderedJson> Config::to_json() const {
    const std::string data_dir_text = data_dir.native();
    if (!is_valid_utf8(data_dir_text)) return fail("path contains invalid UTF-8 characters");

    json::OrderedJson out = json::OrderedJson::object();
    out["apiOrigin"] = api_origin;
    out["token"] = json::value_or_null<json::OrderedJson>(token);
    out["user"] = json::value_or_null<json::OrderedJson>(user);
    out["nodeId"] = json::value_or_null<json::OrderedJson>(node_id);
    out["deviceKey"] = device_key;
    out["slotKey"] = slot_key;
    out["deviceName"] = device_name;
    out["port"] = port;
    out["quotaBytes"] = quota_bytes;
    out["publicQuotaBytes"] = public_quota_bytes;
    out["privateQuotaBytes"] = private_quota_bytes;
    out["dataDir"] = data_dir_text;
    out["allowDownloads"] = allow_downloads;
    out["allowUploads"] = allow_uploads;
    out["chargingOnly"] = charging_only;
    out["wifiOnly"] = wifi_only;
    out["updateManifestUrl"] = json::value_or_null<json::OrderedJson>(update_manifest_url);
    return out;
}

bool Config::storage_configured() const {
    return quota_bytes > 0 &&
           quota_bytes == saturating_add(public_quota_bytes, private_quota_bytes);
}

void normalize_identity(Config& config) {
    if (!is_hex_key(config.device_key))
        config.device_key = sha256_hex("ostrel-linux:" + local_hostname() + ":" + random_uuid());
    if (config.slot_key.empty()) config.slot_key = "primary";
    if (trim(config.device_name).empty()) config.device_name = "Ostrel Vesk on " + local_hostname();
}

void sign_out(Config& config) {
    config.token.reset();
    config.user.reset();
    config.node_id.reset();
}

Config default_config() {
    Config config;
    config.api_origin = std::string(default_api_origin());
    config.device_name = "Ostrel Vesk on " + local_hostname();
    config.data_dir = default_data_dir();
    return config;
}

Status validate_config(const Config& config) {
    if (!config.token || config.token->empty() || !config.user)
        return fail("Vesk session is missing. Run 'ostrel-vesk login'.");
    if (!config.storage_configured())
        return fail("Vesk storage is not configured. Run 'ostrel-vesk setup --quota 10GiB'.");
    if (config.port == 0) return fail("Vesk port is invalid.");
    return {};
}

Result<Config> parse_config(std::string_view text) {
    auto parsed = json::read<Config>(text);
    if (!parsed) return parsed;
    Config& config = *parsed;
    if (trim(config.api_origin).empty()) config.api_origin = std::string(default_api_origin());
    if (config.data_dir.empty()) config.data_dir = default_data_dir();
    normalize_identity(config);
    return parsed;
}

Result<LoadedConfig> load_config(const fs::path& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) return NotConfigured{};

    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(last_os_error());
    auto text = read_all(fd.get());
    if (!text) return fail(std::move(text.error()));
    if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");

    auto config = parse_config(*text);
    if (!config) return fail(std::move(config.error()));
    return LoadedConfig(std::move(*config));
}

}  // namespace vesk
