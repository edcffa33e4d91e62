// The readers of the node's own records on disk: upload records, feed posts, message envelopes,
// space room messages and the reconciliation record.

#include "json_fuzzing.hpp"
#include "state/reconciliation.hpp"
#include "storage/envelope_record.hpp"
#include "storage/post_record.hpp"
#include "storage/space_messages.hpp"
#include "storage/upload_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk;
    const std::string_view text = fuzzing::as_text(data, size);
    fuzzing::check_reader(text, upload_record_from_json, upload_record_to_json);
    fuzzing::check_reader(text, post_from_json, post_to_json);
    fuzzing::check_reader(text, envelope_from_json, envelope_to_json);
    fuzzing::check_reader(text, kesta_message_from_json,
                          [](const KestaMessage& message) { return json::dump(message.to_json()); });
    fuzzing::check_reader(
        text, [](std::string_view input) { return json::read<Reconciliation>(input); },
        [](const Reconciliation& record) { return json::dump(record.to_json()); });
    return 0;
}
