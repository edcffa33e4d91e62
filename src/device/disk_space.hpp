#pragma once

#include <cstdint>
#include <filesystem>

namespace vesk {

// Size of the file system holding a directory; both 0 when they cannot be determined.
struct DiskSpace {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    bool operator==(const DiskSpace&) const = default;
};

// Asks `df` (found on PATH) about the file system holding `directory`, creating the directory
// first so that a data directory that does not exist yet is measured where it will live.
// Never fails: anything unexpected gives zeros.
DiskSpace disk_space(const std::filesystem::path& directory);

}  // namespace vesk
