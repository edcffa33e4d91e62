#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "coordinator/records.hpp"

namespace vesk {

// What a verified ticket lets its caller do on this node.
struct Grant {
    std::string username;
    std::int64_t expires_at = 0;  // Unix seconds; valid while now is earlier
    bool is_owner = false;
    std::optional<PublicReservation> public_reservation;
    std::optional<RoomGrant> room;
    std::optional<StorageMoveGrant> storage_move;
};

// The grant a verification answer carries, if it authorises anyone at `now` (Unix seconds).
std::optional<Grant> grant_from_verification(const VerifyResponse& answer, std::int64_t now);

}  // namespace vesk
