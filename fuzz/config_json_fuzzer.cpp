// The configuration file's reader: strict decoding of every member of `Config`. The normalisation
// that follows on load (default origin, device identity from the host name) is left out, since it
// starts a process and does not read the text.

#include "config/config.hpp"
#include "json_fuzzing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk;
    fuzzing::check_reader(
        fuzzing::as_text(data, size),
        [](std::string_view text) { return json::read<Config>(text); },
        [](const Config& config) {
            auto document = config.to_json();
            fuzzing::check(document.has_value());  // a path read from JSON is valid UTF-8
            return json::dump_pretty(*document);
        });
    return 0;
}
