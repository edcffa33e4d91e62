/*
 * Cuts a room path into its ids and compares them with the caller's grant. Nothing is copied: a
 * RoomPath must not outlive the path text, nor the returned grant pointer the Grant.
 */
#include "server/room_path.hpp"

#include "server/route_paths.hpp"

namespace vesk {

std::optional<RoomPath> parse_room_path(std::string_view path) {
    constexpr std::string_view prefix = "/v1/kesta/spaces/";
    if (!path.starts_with(prefix)) return std::nullopt;
    const auto pieces = split_segments(path.substr(prefix.size()));
    if (pieces.size() < 4 || pieces[1] != "rooms") return std::nullopt;
    if (pieces[3] == "messages") {
        RoomPath messages{RoomFamily::Messages, pieces[0], pieces[2], std::nullopt};
        // A path ending in "messages/" yields an item that is present but empty, which differs
        // from no item.
        if (pieces.size() > 4) messages.item = pieces[4];
        return messages;
    }
    // Exactly five pieces, so a Voice path always carries an item.
    if (pieces[3] == "voice" && pieces.size() == 5)
        return RoomPath{RoomFamily::Voice, pieces[0], pieces[2], pieces[4]};
    return std::nullopt;
}

const RoomGrant* granted_room(const Grant& grant, const RoomPath& path) {
    return matches_space_grant(grant, path.space, path.room) ? &*grant.room : nullptr;
}

Area room_area(const RoomGrant& room) {
    return room.storage == "public" ? Area::Public : Area::Private;
}

}  // namespace vesk
