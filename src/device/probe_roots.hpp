#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// Where the device probes find the kernel's interfaces. Production uses the real mounts; a test
// points them at a directory tree of its own.
struct ProbeRoots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
};

// The entry names of a directory in the order the kernel lists them, without "." and "..";
// nothing when the directory cannot be listed. Probes take the first match in this order.
std::optional<std::vector<std::string>> list_directory_in_order(const std::filesystem::path& path);

}  // namespace vesk
