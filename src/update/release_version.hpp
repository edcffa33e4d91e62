#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

namespace vesk {

// A release version as the update check orders it: the numeric core, then a release above any
// pre-release of the same core, then the pre-release's first number.
struct ReleaseVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::uint8_t release = 0;  // 1 without a pre-release part
    std::uint64_t prerelease = 0;

    auto operator<=>(const ReleaseVersion&) const = default;
};

// Lenient on purpose: pieces of the core that are not numbers are skipped and missing parts
// are 0, so that any published text still orders somewhere.
ReleaseVersion parse_release_version(std::string_view text);

}  // namespace vesk
