#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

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
    static UploadRecord read(json::ObjectReader& reader);

    bool operator==(const UploadRecord&) const = default;
};

// Strict reading: duplicates and wrong types are refused, unknown members ignored.
Result<UploadRecord> upload_record_from_json(std::string_view text);
// Compact JSON with the members in their fixed order.
std::string upload_record_to_json(const UploadRecord& record);

}  // namespace vesk
