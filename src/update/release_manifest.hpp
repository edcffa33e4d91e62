#pragma once

// The release manifest the update check reads, and where it is fetched from.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json_members.hpp"

namespace vesk {

struct ReleaseManifest {
    static constexpr std::string_view type_name = "ReleaseManifest";

    std::string version;
    std::string linux_url;
    std::string sha256;
    std::optional<std::string> notes;
};

// Manifests have spelled the download's members in three ways; a manifest naming one of them twice
// is refused as a duplicate.
constexpr auto json_members(std::type_identity<ReleaseManifest>) {
    return std::tuple{
        json::required_member("version", &ReleaseManifest::version),
        json::required_member("linux_url", &ReleaseManifest::linux_url)
            .also_read_as("linuxX86_64Url", "linux_x86_64_url"),
        json::required_member("sha256", &ReleaseManifest::sha256)
            .also_read_as("linuxX86_64Sha256", "linux_x86_64_sha256"),
        json::optional_member("notes", &ReleaseManifest::notes),
    };
}

// The configured manifest location, or the default one on the release host. A pinned, versioned
// manifest on the release host is replaced by the current one, so an old override cannot keep a
// node on an old release.
std::string manifest_location(const std::optional<std::string>& configured);

}  // namespace vesk
