/*
 * Converts the coordinator's answers between JSON and structs. Each `read` takes its members from
 * the object reader by wire name, and the matching `to_json` writes the same names back. The names
 * are spelled out in both directions, so renaming one means changing the pair together. The
 * verification answer is the outermost record for the reservation, room and storage move grants,
 * which appear inside it as optional members.
 */
#include "coordinator/records.hpp"

namespace vesk {

// Both members are required, so a token without a user does not make a usable login answer.
LoginResponse LoginResponse::read(json::ObjectReader& reader) {
    LoginResponse response;
    response.session_token = reader.required<std::string>("sessionToken");
    response.user = reader.required<User>("user");
    return response;
}

json::Json LoginResponse::to_json() const {
    return {{"sessionToken", session_token}, {"user", json::Json(user.to_json())}};
}

LiveTicketResponse LiveTicketResponse::read(json::ObjectReader& reader) {
    return {reader.required<std::string>("url")};
}

json::Json LiveTicketResponse::to_json() const {
    return {{"url", url}};
}

PublicReservation PublicReservation::read(json::ObjectReader& reader) {
    PublicReservation reservation;
    reservation.id = reader.required<std::string>("id");
    reservation.bytes = reader.required<std::uint64_t>("bytes");
    return reservation;
}

// Members are found by name when read, so `bytes` may come before `id` here although `read` takes
// them the other way round.
json::Json PublicReservation::to_json() const {
    return {{"bytes", bytes}, {"id", id}};
}

// No member has a fallback: a grant without its limit is invalid, not one with a limit of 0.
RoomGrant RoomGrant::read(json::ObjectReader& reader) {
    RoomGrant grant;
    grant.limit_bytes = reader.required<std::uint64_t>("limitBytes");
    grant.owner = reader.required<bool>("owner");
    grant.room_id = reader.required<std::string>("roomId");
    grant.space_id = reader.required<std::string>("spaceId");
    grant.storage = reader.required<std::string>("storage");
    return grant;
}

json::Json RoomGrant::to_json() const {
    return {{"limitBytes", limit_bytes},
            {"owner", owner},
            {"roomId", room_id},
            {"spaceId", space_id},
            {"storage", storage}};
}

StorageMoveGrant StorageMoveGrant::read(json::ObjectReader& reader) {
    StorageMoveGrant grant;
    grant.cleanup = reader.required<bool>("cleanup");
    grant.id = reader.required<std::string>("id");
    grant.source_node_id = reader.required<std::string>("sourceNodeId");
    grant.target_node_id = reader.required<std::string>("targetNodeId");
    return grant;
}

json::Json StorageMoveGrant::to_json() const {
    return {{"cleanup", cleanup},
            {"id", id},
            {"sourceNodeId", source_node_id},
            {"targetNodeId", target_node_id}};
}

// Only `authorized` has to be present. The answer {"authorized": false} reads as a refusal with
// `is_owner` false and the five optionals empty, which `grant_from_verification` then turns into
// no grant.
VerifyResponse VerifyResponse::read(json::ObjectReader& reader) {
    VerifyResponse response;
    response.authorized = reader.required<bool>("authorized");
    response.expires_at = reader.optional<std::int64_t>("expiresAt");
    response.is_owner = reader.get_or<bool>("isOwner", false);
    response.username = reader.optional<std::string>("username");
    response.public_reservation = reader.optional<PublicReservation>("publicReservation");
    // The wire name differs from the field name here; `to_json` has to use the same one.
    response.room = reader.optional<RoomGrant>("kesta");
    response.storage_move = reader.optional<StorageMoveGrant>("storageMove");
    return response;
}

// Writes seven members whatever is set: a bare refusal comes out with `authorized` and `isOwner`
// false and the other five null.
json::Json VerifyResponse::to_json() const {
    return {{"authorized", authorized},
            {"expiresAt", json::value_or_null(expires_at)},
            {"isOwner", is_owner},
            {"username", json::value_or_null(username)},
            {"publicReservation", json::value_or_null(public_reservation)},
            {"kesta", json::value_or_null(room)},
            {"storageMove", json::value_or_null(storage_move)}};
}

}  // namespace vesk
