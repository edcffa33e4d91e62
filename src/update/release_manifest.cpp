/*
 * Picks the manifest address to read, built around default_update_host() unless a configured one
 * applies.
 */
#include "update/release_manifest.hpp"

#include "config/build_settings.hpp"
#include "platform/text.hpp"

namespace vesk {

std::string manifest_location(const std::optional<std::string>& configured) {
    const std::string release_site = "https://" + std::string(default_update_host());
    const std::string current = release_site + "/downloads/vesk-linux.json";
    if (!configured) return current;
    const std::string_view location = *configured;
    // On that host, vesk-linux-1.2.json gives way to vesk-linux.json; only the ending is matched
    // in any case.
    const bool pinned_release = location.starts_with(release_site + "/downloads/vesk-linux-") &&
                                ascii_lower(location).ends_with(".json");
    return pinned_release ? current : *configured;
}

}  // namespace vesk
