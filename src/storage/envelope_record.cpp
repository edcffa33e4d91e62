#include "storage/envelope_record.hpp"

#include "platform/json_members.hpp"
#include "platform/text.hpp"
#include "storage/storage_id.hpp"

namespace vesk {

namespace {

constexpr std::size_t kMaxAttachments = 12;
constexpr std::size_t kMaxBodyBytes = 16000;
constexpr std::size_t kMaxAttachmentNameBytes = 180;
constexpr std::size_t kMaxAttachmentTypeBytes = 120;

}  // namespace

constexpr auto json_members(std::type_identity<EnvelopeAttachment>) {
    return std::tuple{
        json::required_member("id", &EnvelopeAttachment::id),
        json::required_member("mimeType", &EnvelopeAttachment::mime_type),
        json::required_member("name", &EnvelopeAttachment::name),
        json::required_member("size", &EnvelopeAttachment::size),
    };
}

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

EnvelopeAttachment EnvelopeAttachment::read(json::ObjectReader& reader) {
    return json::read_members<EnvelopeAttachment>(reader);
}

Envelope Envelope::read(json::ObjectReader& reader) {
    return json::read_members<Envelope>(reader);
}

Result<Envelope> envelope_from_json(std::string_view text) {
    return json::read<Envelope>(text);
}

json::OrderedJson envelope_value(const Envelope& envelope) {
    return json::write_members<json::OrderedJson>(envelope);
}

std::string envelope_to_json(const Envelope& envelope) {
    return json::dump(envelope_value(envelope));
}

bool envelope_is_well_formed(const Envelope& envelope) {
    return is_storage_id(envelope.id) && !envelope.sender.empty() && !envelope.recipient.empty() &&
           envelope.recipient != envelope.sender &&
           envelope.attachments.size() <= kMaxAttachments &&
           envelope.body.size() <= kMaxBodyBytes &&
           (!envelope.attachments.empty() || !trim(envelope.body).empty());
}

bool envelope_attachment_is_valid(const EnvelopeAttachment& attachment) {
    return is_storage_id(attachment.id) &&
           is_printable_within(attachment.name, 1, kMaxAttachmentNameBytes) &&
           is_printable_within(attachment.mime_type, 1, kMaxAttachmentTypeBytes);
}

}  // namespace vesk
