// The readers of coordinator answers: ticket verification, sign-in and the live ticket, each as
// a successful answer (a refusal only passes on the coordinator's own "error" text), and the
// heartbeat reply.

#include "coordinator/answer.hpp"
#include "coordinator/records.hpp"
#include "heartbeat/heartbeat_response.hpp"
#include "json_fuzzing.hpp"

namespace {

template <class T>
void check_answer(std::string_view text) {
    const auto read = [](std::string_view body) {
        vesk::HttpResponse response;
        response.status = 200;
        response.body = std::string(body);
        return vesk::read_explained_answer<T>(response, "refused");
    };
    vesk::fuzzing::check_reader(text, read,
                                [](const T& value) { return vesk::json::dump(value.to_json()); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vesk::fuzzing::as_text(data, size);
    check_answer<vesk::VerifyResponse>(text);
    check_answer<vesk::LoginResponse>(text);
    check_answer<vesk::LiveTicketResponse>(text);
    vesk::fuzzing::check_reader(
        text, [](std::string_view body) { return vesk::json::read<vesk::HeartbeatResponse>(body); },
        [](const vesk::HeartbeatResponse& reply) { return vesk::json::dump(reply.to_json()); });
    return 0;
}
