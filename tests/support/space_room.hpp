#pragma once

// Members of one space room, as the development coordinator vouches for them: each ticket
// carries a space grant for the room, reported only to requests that name the room in the
// context headers, as real clients send them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/node_fixture.hpp"

namespace vesk::testing {

struct SpaceRoom {
    std::string space_id;
    std::string room_id;
    std::string storage = "public";

    std::string messages_path() const;
    std::string voice_path(const std::string& action) const;
    // The two context headers and the JSON content type.
    std::vector<std::pair<std::string, std::string>> headers() const;
};

struct RoomMember {
    std::string username;
    bool owns_space = false;
    std::uint64_t limit_bytes = 1 << 20;
    // Without context the grant is reported to every request, so the node may cache it.
    bool require_context = true;
};

std::string room_ticket(RunningNode& node, const SpaceRoom& room, const RoomMember& member);

// A call in the room: the member's ticket and the room's context headers.
HttpAnswer room_call(RunningNode& node, const SpaceRoom& room, const std::string& ticket,
                     const std::string& method, const std::string& target,
                     const std::optional<std::string>& body = std::nullopt);

}  // namespace vesk::testing
