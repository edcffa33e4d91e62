#pragma once

// Replacing the program's own file with a downloaded release, verified against its published
// SHA-256 digest, in one rename.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "coordinator/client.hpp"
#include "platform/clock.hpp"

namespace vesk {

// Far above any real release, low enough that a hostile server cannot fill the disk.
inline constexpr std::uint64_t kMaxReleaseBytes = 512ull * 1024 * 1024;

// Downloads `url` beside `executable`, hashing while writing, and renames it over `executable`
// (keeping its permission bits) when the digest equals `expected_sha256` (hexadecimal, any case,
// surrounding white space ignored). On any failure the download is removed and `executable` is
// untouched. Plain HTTP is refused, also as a redirect target. The progress on a terminal is
// redrawn by `clock`.
Status install_release(const HttpClient& client, const std::string& url,
                       std::string_view expected_sha256, const std::filesystem::path& executable,
                       const Clock& clock, std::uint64_t max_bytes = kMaxReleaseBytes);

}  // namespace vesk
