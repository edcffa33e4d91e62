#pragma once

// The release manifest the update check reads, and where it is fetched from.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace vesk {

struct ReleaseManifest {
    static constexpr std::string_view type_name = "ReleaseManifest";

    std::string version;
    std::string linux_url;  // also read as linuxX86_64Url or linux_x86_64_url
    std::string sha256;     // also read as linuxX86_64Sha256 or linux_x86_64_sha256
    std::optional<std::string> notes;

    static ReleaseManifest read(json::ObjectReader& reader);
};

// The configured manifest location, or the default one on the release host. A pinned, versioned
// manifest on the release host is replaced by the current one, so an old override cannot keep a
// node on an old release.
std::string manifest_location(const std::optional<std::string>& configured);

}  // namespace vesk
