#pragma once

// The answers the coordinator sends to the node, read strictly: a missing required member, a
// duplicated member or a wrong type makes the whole answer invalid; unknown members are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "platform/json.hpp"

namespace vesk {

struct LoginResponse {
    static constexpr std::string_view type_name = "LoginResponse";

    std::string session_token;
    User user;

    static LoginResponse read(json::ObjectReader& reader);
    json::Json to_json() const;
    bool operator==(const LoginResponse&) const = default;
};

struct LiveTicketResponse {
    static constexpr std::string_view type_name = "LiveTicketResponse";

    std::string url;

    static LiveTicketResponse read(json::ObjectReader& reader);
    json::Json to_json() const;
    bool operator==(const LiveTicketResponse&) const = default;
};

struct PublicReservation {
    static constexpr std::string_view type_name = "PublicReservation";

    std::string id;
    std::uint64_t bytes = 0;

    static PublicReservation read(json::ObjectReader& reader);
    json::Json to_json() const;
    bool operator==(const PublicReservation&) const = default;
};

struct RoomGrant {
    static constexpr std::string_view type_name = "RoomGrant";

    std::uint64_t limit_bytes = 0;
    bool owner = false;
    std::string room_id;
    std::string space_id;
    std::string storage;

    static RoomGrant read(json::ObjectReader& reader);
    json::Json to_json() const;
    bool operator==(const RoomGrant&) const = default;
};

struct StorageMoveGrant {
    static constexpr std::string_view type_name = "StorageMoveGrant";

    bool cleanup = false;
    std::string id;
    std::string source_node_id;
    std::string target_node_id;

    static StorageMoveGrant read(json::ObjectReader& reader);
    json::Json to_json() const;
    bool operator==(const StorageMoveGrant&) const = default;
};

struct VerifyResponse {
    static constexpr std::string_view type_name = "VerifyResponse";

    bool authorized = false;
    std::optional<std::int64_t> expires_at;  // Unix seconds
    bool is_owner = false;
    std::optional<std::string> username;
    std::optional<PublicReservation> public_reservation;
    std::optional<RoomGrant> room;
    std::optional<StorageMoveGrant> storage_move;

    static VerifyResponse read(json::ObjectReader& reader);
    // Every member, absent optional ones as null.
    json::Json to_json() const;
    bool operator==(const VerifyResponse&) const = default;
};

}  // namespace vesk
