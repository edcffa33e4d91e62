/*
 * Describes the coordinator's answers as plain value structs, each paired with a `json_members`
 * overload that ties wire names to member pointers. The JSON code takes the table for a type from
 * that overload, so one list states the names, the order and which members may be absent.
 * `sign_in` and `request_live_ticket` decode their answers through `read_explained_answer`, while
 * a `VerifyResponse` goes on to `grant_from_verification`, which decides whether it authorises
 * anyone.
 */
#pragma once

// The answers the coordinator sends to the node, read strictly: a missing required member, a
// duplicated member or a wrong type makes the whole answer invalid; unknown members are ignored.
// Each answer lists its members in the order they are read, which decides the failure reported
// when several are wrong.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "platform/json_members.hpp"

namespace vesk {

struct LoginResponse {
    static constexpr std::string_view type_name = "LoginResponse";

    std::string session_token;
    User user;

    bool operator==(const LoginResponse&) const = default;
};

// The `std::type_identity` argument only selects the overload, so the table can be had without a
// record to hand. Its template argument also lets argument-dependent lookup find the function in
// this namespace.
constexpr auto json_members(std::type_identity<LoginResponse>) {
    return std::tuple{
        json::required_member("sessionToken", &LoginResponse::session_token),
        json::required_member("user", &LoginResponse::user),
    };
}

// `request_live_ticket` moves `url` out and drops the rest of the record.
struct LiveTicketResponse {
    static constexpr std::string_view type_name = "LiveTicketResponse";

    std::string url;

    bool operator==(const LiveTicketResponse&) const = default;
};

constexpr auto json_members(std::type_identity<LiveTicketResponse>) {
    return std::tuple{json::required_member("url", &LiveTicketResponse::url)};
}

struct PublicReservation {
    static constexpr std::string_view type_name = "PublicReservation";

    std::string id;
    std::uint64_t bytes = 0;

    // The defaulted comparison of `VerifyResponse` reaches through its optional into this one, so
    // the nested records need theirs too.
    bool operator==(const PublicReservation&) const = default;
};

// With both members wrong, the failure reported is the one for `id`, as it is listed first.
constexpr auto json_members(std::type_identity<PublicReservation>) {
    return std::tuple{
        json::required_member("id", &PublicReservation::id),
        json::required_member("bytes", &PublicReservation::bytes),
    };
}

struct RoomGrant {
    static constexpr std::string_view type_name = "RoomGrant";

    // The initial 0 holds only for a record built in code; a decoded one has the limit from the
    // answer, since the member is required.
    std::uint64_t limit_bytes = 0;
    bool owner = false;
    std::string room_id;
    std::string space_id;
    std::string storage;

    bool operator==(const RoomGrant&) const = default;
};

// The wire names live only in this table, so renaming a field leaves the JSON unchanged as long as
// the string stays.
constexpr auto json_members(std::type_identity<RoomGrant>) {
    return std::tuple{
        json::required_member("limitBytes", &RoomGrant::limit_bytes),
        json::required_member("owner", &RoomGrant::owner),
        json::required_member("roomId", &RoomGrant::room_id),
        json::required_member("spaceId", &RoomGrant::space_id),
        json::required_member("storage", &RoomGrant::storage),
    };
}

struct StorageMoveGrant {
    static constexpr std::string_view type_name = "StorageMoveGrant";

    bool cleanup = false;
    std::string id;
    std::string source_node_id;
    std::string target_node_id;

    bool operator==(const StorageMoveGrant&) const = default;
};

// `cleanup` is required although the field starts as false: a move that leaves it out is rejected,
// not taken as one without cleanup.
constexpr auto json_members(std::type_identity<StorageMoveGrant>) {
    return std::tuple{
        json::required_member("cleanup", &StorageMoveGrant::cleanup),
        json::required_member("id", &StorageMoveGrant::id),
        json::required_member("sourceNodeId", &StorageMoveGrant::source_node_id),
        json::required_member("targetNodeId", &StorageMoveGrant::target_node_id),
    };
}

// Decoding checks each member but not how they fit together: an answer with `authorized` true and
// no `username` is a valid record, and it is `grant_from_verification` that turns it down.
struct VerifyResponse {
    static constexpr std::string_view type_name = "VerifyResponse";

    bool authorized = false;
    std::optional<std::int64_t> expires_at;  // Unix seconds
    bool is_owner = false;
    std::optional<std::string> username;
    std::optional<PublicReservation> public_reservation;
    std::optional<RoomGrant> room;
    std::optional<StorageMoveGrant> storage_move;

    // The answer as the coordinator writes it, for scripting one.
    json::Json to_json() const;
    bool operator==(const VerifyResponse&) const = default;
};

// Absent optional members are written as null.
constexpr auto json_members(std::type_identity<VerifyResponse>) {
    // Required members must be there, nullable ones leave their optional empty when absent, and
    // the defaulted one keeps `is_owner` false, so silence about ownership never grants it.
    return std::tuple{
        json::required_member("authorized", &VerifyResponse::authorized),
        json::nullable_member("expiresAt", &VerifyResponse::expires_at),
        json::defaulted_member("isOwner", &VerifyResponse::is_owner),
        json::nullable_member("username", &VerifyResponse::username),
        json::nullable_member("publicReservation", &VerifyResponse::public_reservation),
        json::nullable_member("kesta", &VerifyResponse::room),
        json::nullable_member("storageMove", &VerifyResponse::storage_move),
    };
}

// Works from the table above, so a member added there is written without a change here. It follows
// the table because a deduced return type must be known before the function is used.
inline json::Json VerifyResponse::to_json() const {
    return json::record_value<json::Json>(*this);
}

}  // namespace vesk
