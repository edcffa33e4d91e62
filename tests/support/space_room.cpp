/*
 * Lets tests act as members of a space room: a member and a room become a ticket, and calls made
 * with that ticket carry the headers naming the same room.
 */
#include "support/space_room.hpp"

namespace vesk::testing {

std::string SpaceRoom::messages_path() const {
    return "/v1/kesta/spaces/" + space_id + "/rooms/" + room_id + "/messages";
}

std::string SpaceRoom::voice_path(const std::string& action) const {
    return "/v1/kesta/spaces/" + space_id + "/rooms/" + room_id + "/voice/" + action;
}

std::vector<std::pair<std::string, std::string>> SpaceRoom::headers() const {
    return {{"x-ostrel-kesta-space", space_id},
            {"x-ostrel-kesta-room", room_id},
            {"Content-Type", "application/json"}};
}

std::string room_ticket(RunningNode& node, const SpaceRoom& room, const RoomMember& member) {
    VerifyResponse grant = DevCoordinator::grant(member.username);
    // The values are given by position. Room id, space id and storage all come from strings, so
    // the compiler would not catch two of them swapped.
    grant.room =
        RoomGrant{member.limit_bytes, member.owns_space, room.room_id, room.space_id, room.storage};
    return node.ticket_for(grant, member.require_context);
}

HttpAnswer room_call(RunningNode& node, const SpaceRoom& room, const std::string& ticket,
                     const std::string& method, const std::string& target,
                     const std::optional<std::string>& body) {
    return node.call(method, target, ticket, room.headers(), body);
}

}  // namespace vesk::testing
