#pragma once

#include <cstdint>

#include "device/probe_roots.hpp"

namespace vesk {

// Both 0 when unknown.
struct MemoryFigures {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    bool operator==(const MemoryFigures&) const = default;
};

// MemTotal and MemAvailable of meminfo. Never fails, never prints.
MemoryFigures memory_figures(const ProbeRoots& roots = {});

}  // namespace vesk
