#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_members.hpp"

namespace vesk {

// One tus upload, stored as "records/<id>.json".
struct UploadRecord {
    bool complete = false;
    std::int64_t created_at = 0;
    std::string id;
    std::uint64_t length = 0;
    std::string metadata;  // the Upload-Metadata header exactly as received, never decoded here
    std::uint64_t offset = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> created_by;
    std::optional<std::string> public_reservation_id;

    static constexpr std::string_view type_name = "UploadRecord";
    bool operator==(const UploadRecord&) const = default;
};

// The stored order; the two optional members are written as null when absent.
constexpr auto json_members(std::type_identity<UploadRecord>) {
    return std::tuple{
        json::required_member("complete", &UploadRecord::complete),
        json::required_member("createdAt", &UploadRecord::created_at),
        json::required_member("id", &UploadRecord::id),
        json::required_member("length", &UploadRecord::length),
        json::required_member("metadata", &UploadRecord::metadata),
        json::required_member("offset", &UploadRecord::offset),
        json::required_member("updatedAt", &UploadRecord::updated_at),
        json::nullable_member("createdBy", &UploadRecord::created_by),
        json::nullable_member("publicReservationId", &UploadRecord::public_reservation_id),
    };
}

}  // namespace vesk
