#include "update/release_manifest.hpp"

#include <initializer_list>

#include "config/build_settings.hpp"
#include "platform/text.hpp"

namespace vesk {

namespace {

// The first spelling names the member in messages; giving two spellings at once is as wrong as
// giving one member twice.
std::string read_aliased(json::ObjectReader& reader,
                         std::initializer_list<std::string_view> spellings) {
    const std::string_view name = *spellings.begin();
    std::optional<std::string_view> found;
    for (std::string_view spelling : spellings) {
        if (!reader.has(spelling)) continue;
        if (found) reader.fail("duplicate field `" + std::string(name) + "`");
        found = spelling;
    }
    return reader.required<std::string>(found.value_or(name));
}

}  // namespace

ReleaseManifest ReleaseManifest::read(json::ObjectReader& reader) {
    ReleaseManifest manifest;
    manifest.version = reader.required<std::string>("version");
    manifest.linux_url = read_aliased(reader, {"linux_url", "linuxX86_64Url", "linux_x86_64_url"});
    manifest.sha256 = read_aliased(reader, {"sha256", "linuxX86_64Sha256", "linux_x86_64_sha256"});
    manifest.notes = reader.optional<std::string>("notes");
    return manifest;
}

std::string manifest_location(const std::optional<std::string>& configured) {
    const std::string release_site = "https://" + std::string(default_update_host());
    const std::string current = release_site + "/downloads/vesk-linux.json";
    if (!configured) return current;
    const std::string_view location = *configured;
    const bool pinned_release = location.starts_with(release_site + "/downloads/vesk-linux-") &&
                                ascii_lower(location).ends_with(".json");
    return pinned_release ? current : *configured;
}

}  // namespace vesk
