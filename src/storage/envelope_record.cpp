#include "storage/envelope_record.hpp"

namespace vesk {

EnvelopeAttachment EnvelopeAttachment::read(json::ObjectReader& reader) {
    EnvelopeAttachment attachment;
    attachment.id = reader.required<std::string>("id");
    attachment.mime_type = reader.required<std::string>("mimeType");
    attachment.name = reader.required<std::string>("name");
    attachment.size = reader.required<std::uint64_t>("size");
    return attachment;
}

Envelope Envelope::read(json::ObjectReader& reader) {
    Envelope envelope;
    envelope.attachments = reader.required<std::vector<EnvelopeAttachment>>("attachments");
    envelope.body = reader.get_or<std::string>("body", "");
    envelope.created_at = reader.get_or<std::int64_t>("createdAt", 0);
    envelope.id = reader.get_or<std::string>("id", "");
    envelope.recipient = reader.required<std::string>("recipient");
    envelope.sender = reader.required<std::string>("sender");
    return envelope;
}

Result<Envelope> envelope_from_json(std::string_view text) {
    return json::read<Envelope>(text);
}

json::OrderedJson envelope_value(const Envelope& envelope) {
    json::OrderedJson attachments = json::OrderedJson::array();
    for (const EnvelopeAttachment& attachment : envelope.attachments) {
        json::OrderedJson out = json::OrderedJson::object();
        out["id"] = attachment.id;
        out["mimeType"] = attachment.mime_type;
        out["name"] = attachment.name;
        out["size"] = attachment.size;
        attachments.push_back(std::move(out));
    }
    json::OrderedJson out = json::OrderedJson::object();
    out["attachments"] = std::move(attachments);
    out["body"] = envelope.body;
    out["createdAt"] = envelope.created_at;
    out["id"] = envelope.id;
    out["recipient"] = envelope.recipient;
    out["sender"] = envelope.sender;
    return out;
}

std::string envelope_to_json(const Envelope& envelope) {
    return json::dump(envelope_value(envelope));
}

}  // namespace vesk
