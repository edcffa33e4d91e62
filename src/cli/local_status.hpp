#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace vesk {

// What this machine can tell about its node without asking the node: is something listening on
// the configured port, and how much is stored.
struct LocalStatus {
    bool online = false;
    std::uint64_t used_bytes = 0;
    std::uint64_t private_used_bytes = 0;
    std::uint64_t public_used_bytes = 0;
    std::optional<std::string> message;  // set when offline
};

LocalStatus probe_local_status(const Config& config);

}  // namespace vesk
