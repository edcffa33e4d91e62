/*
 * Reads, checks and renders the node's configuration record. `load_config` rejects bytes that are
 * not UTF-8 and passes the rest to `parse_config`, which fills gaps with defaults and repairs the
 * identity fields. A missing file is a result of its own, not an error. A loaded record need not
 * be ready to run: `validate_config` decides that separately.
 */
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

namespace {

bool is_hex_key(std::string_view key) {
    if (key.size() != kDeviceKeyLength) return false;
    // The cast matters because `isxdigit` is undefined for negative values, which a plain char can
    // hold.
    for (char c : key)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

Result<std::string> config_file_text(const Config& config) {
    // A Linux path may hold arbitrary bytes but JSON text must be UTF-8, so such a path is refused
    // before rendering.
    if (!is_valid_utf8(config.data_dir.native()))
        return fail("path contains invalid UTF-8 characters");
    return json::dump_pretty(json::record_value(config));
}

bool Config::storage_configured() const {
    // A total of 10 matches halves of 4 and 6 but not 4 and 5. Saturation keeps an overflowing sum
    // from wrapping round to a small number that happens to match.
    return quota_bytes > 0 &&
           quota_bytes == saturating_add(public_quota_bytes, private_quota_bytes);
}

void normalize_identity(Config& config) {
    // SHA-256 in hexadecimal is exactly 64 digits, so a generated key passes this test next time.
    // The random UUID makes each new key different; it lasts only once the record is saved.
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

// The device key is left empty here; `normalize_identity` generates one.
Config default_config() {
    Config config;
    config.api_origin = std::string(default_api_origin());
    config.device_name = "Ostrel Vesk on " + local_hostname();
    config.data_dir = default_data_dir();
    return config;
}

Status validate_config(const Config& config) {
    // The session is checked before storage because `setup` itself refuses to work without a
    // token.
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
    // `lstat` does not follow links, so a symbolic link with a missing target is not taken for an
    // absent file: `open` then fails and its error is reported. Other `lstat` failures go the same
    // way.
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
