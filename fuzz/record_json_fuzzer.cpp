// The readers of the node's own records on disk: upload records and the reconciliation record.

#include "heartbeat/reconciliation.hpp"
#include "json_fuzzing.hpp"
#include "storage/upload_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk;
    const std::string_view text = fuzzing::as_text(data, size);
    fuzzing::check_reader(text, upload_record_from_json, upload_record_to_json);
    fuzzing::check_reader(
        text, [](std::string_view input) { return json::read<Reconciliation>(input); },
        [](const Reconciliation& record) { return json::dump(record.to_json()); });
    return 0;
}
