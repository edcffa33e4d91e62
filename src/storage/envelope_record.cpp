/*
 * Judges the form of an envelope and of one attachment from their own members alone, without
 * touching the store. The two checks are separate: the envelope check looks only at how many
 * attachments there are, so a caller has to run the other on each.
 */
#include "storage/envelope_record.hpp"

#include "platform/text.hpp"
#include "storage/storage_id.hpp"
#include "storage/upload_metadata.hpp"

namespace vesk {

namespace {

constexpr std::size_t kMaxAttachments = 12;
constexpr std::size_t kMaxBodyBytes = 16000;

}  // namespace

bool envelope_is_well_formed(const Envelope& envelope) {
    // The byte limit applies before trimming, so 16,001 spaces are refused even beside an
    // attachment.
    return is_storage_id(envelope.id) && !envelope.sender.empty() && !envelope.recipient.empty() &&
           envelope.recipient != envelope.sender &&
           envelope.attachments.size() <= kMaxAttachments &&
           envelope.body.size() <= kMaxBodyBytes &&
           (!envelope.attachments.empty() || !trim(envelope.body).empty());
}

bool envelope_attachment_is_valid(const EnvelopeAttachment& attachment) {
    return is_storage_id(attachment.id) &&
           is_printable_within(attachment.name, 1, kMaxFileNameBytes) &&
           is_printable_within(attachment.mime_type, 1, kMaxMediaTypeBytes);
}

}  // namespace vesk
