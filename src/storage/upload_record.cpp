/*
 * Converts upload records to JSON text and back, one member at a time. Reading and writing share
 * no list of keys here, so a key renamed on one side must be renamed on the other, or records
 * already written no longer yield that member.
 */
#include "storage/upload_record.hpp"

namespace vesk {

UploadRecord UploadRecord::read(json::ObjectReader& reader) {
    UploadRecord record;
    record.complete = reader.required<bool>("complete");
    record.created_at = reader.required<std::int64_t>("createdAt");
    record.id = reader.required<std::string>("id");
    record.length = reader.required<std::uint64_t>("length");
    record.metadata = reader.required<std::string>("metadata");
    record.offset = reader.required<std::uint64_t>("offset");
    record.updated_at = reader.required<std::int64_t>("updatedAt");
    // These two may be absent: an upload without a reservation has no id to give, and its record
    // must still load.
    record.created_by = reader.optional<std::string>("createdBy");
    record.public_reservation_id = reader.optional<std::string>("publicReservationId");
    return record;
}

Result<UploadRecord> upload_record_from_json(std::string_view text) {
    return json::read<UploadRecord>(text);
}

std::string upload_record_to_json(const UploadRecord& record) {
    // The ordered object keeps members in the order they are assigned, so moving a line below
    // changes the text written for the same record.
    json::OrderedJson out = json::OrderedJson::object();
    out["complete"] = record.complete;
    out["createdAt"] = record.created_at;
    out["id"] = record.id;
    out["length"] = record.length;
    out["metadata"] = record.metadata;
    out["offset"] = record.offset;
    out["updatedAt"] = record.updated_at;
    out["createdBy"] = json::value_or_null<json::OrderedJson>(record.created_by);
    out["publicReservationId"] = json::value_or_null<json::OrderedJson>(record.public_reservation_id);
    return json::dump(out);
}

}  // namespace vesk
