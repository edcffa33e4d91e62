#pragma once

// The paths of a space room: its messages and its voice relay. Both name the space and room as
// raw path segments, which must equal the ids of the caller's space grant byte for byte; nothing
// is percent-decoded, so no spelling of an id can pass the grant check and name another room.

#include <optional>
#include <string_view>

#include "coordinator/grant.hpp"
#include "coordinator/records.hpp"
#include "server/access_control.hpp"

namespace vesk {

enum class RoomFamily { Messages, Voice };

struct RoomPath {
    RoomFamily family = RoomFamily::Messages;
    std::string_view space;
    std::string_view room;
    // The message id after "messages" (pieces after it are ignored), or the voice action.
    std::optional<std::string_view> item;

    bool operator==(const RoomPath&) const = default;
};

// "/v1/kesta/spaces/{space}/rooms/{room}/messages[/{messageId}[/...]]" or exactly
// "/v1/kesta/spaces/{space}/rooms/{room}/voice/{action}".
std::optional<RoomPath> parse_room_path(std::string_view path);

// The caller's space grant, when it names exactly the path's space and room.
const RoomGrant* granted_room(const Grant& grant, const RoomPath& path);

// The store a space lives in: the public one only when the grant says "public".
Area room_area(const RoomGrant& room);

}  // namespace vesk
