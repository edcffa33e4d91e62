#pragma once

// A private message envelope as it is stored ("mivo-envelopes/<id>.envelope.json") and answered.
// Its member names are in ascending order, so the stored and the answered form are the same.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_members.hpp"

namespace vesk {

struct EnvelopeAttachment {
    std::string id;
    std::string mime_type;
    std::string name;
    std::uint64_t size = 0;

    static constexpr std::string_view type_name = "EnvelopeAttachment";
    bool operator==(const EnvelopeAttachment&) const = default;
};

constexpr auto json_members(std::type_identity<EnvelopeAttachment>) {
    return std::tuple{
        json::required_member("id", &EnvelopeAttachment::id),
        json::required_member("mimeType", &EnvelopeAttachment::mime_type),
        json::required_member("name", &EnvelopeAttachment::name),
        json::required_member("size", &EnvelopeAttachment::size),
    };
}

struct Envelope {
    std::vector<EnvelopeAttachment> attachments;
    std::string body;
    std::int64_t created_at = 0;
    std::string id;
    std::string recipient;
    std::string sender;

    static constexpr std::string_view type_name = "Envelope";
    bool operator==(const Envelope&) const = default;
};

constexpr auto json_members(std::type_identity<Envelope>) {
    return std::tuple{
        json::required_member("attachments", &Envelope::attachments),
        json::defaulted_member("body", &Envelope::body),
        json::defaulted_member("createdAt", &Envelope::created_at),
        json::defaulted_member("id", &Envelope::id),
        json::required_member("recipient", &Envelope::recipient),
        json::required_member("sender", &Envelope::sender),
    };
}

// The rules of every envelope, whether its sender wrote it on this node or it moved here from
// another: one rule set, so that whatever a node accepted can move. A storage id, a sender and a
// recipient that are not empty and differ, at most 16,000 bytes of body, at most 12 attachments,
// and a body that is not only white space unless there is an attachment. Each attachment has rules
// of its own.
bool envelope_is_well_formed(const Envelope& envelope);
// The attachment's id is a storage id; its name (1 to 180 bytes) and media type (1 to 120 bytes)
// are printable. Whether its upload exists is checked against the store.
bool envelope_attachment_is_valid(const EnvelopeAttachment& attachment);

}  // namespace vesk
