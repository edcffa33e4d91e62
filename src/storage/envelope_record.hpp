#pragma once

// A private message envelope as it is stored ("mivo-envelopes/<id>.envelope.json") and answered.
// Its member names are in ascending order, so the stored and the answered form are the same.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace vesk {

struct EnvelopeAttachment {
    std::string id;
    std::string mime_type;
    std::string name;
    std::uint64_t size = 0;

    static constexpr std::string_view type_name = "EnvelopeAttachment";
    static EnvelopeAttachment read(json::ObjectReader& reader);
    bool operator==(const EnvelopeAttachment&) const = default;
};

struct Envelope {
    std::vector<EnvelopeAttachment> attachments;
    std::string body;
    std::int64_t created_at = 0;
    std::string id;
    std::string recipient;
    std::string sender;

    static constexpr std::string_view type_name = "Envelope";
    static Envelope read(json::ObjectReader& reader);
    bool operator==(const Envelope&) const = default;
};

Result<Envelope> envelope_from_json(std::string_view text);
json::OrderedJson envelope_value(const Envelope& envelope);
// Compact, members in their fixed order.
std::string envelope_to_json(const Envelope& envelope);

}  // namespace vesk
