/*
 * One exchange with the coordinator: the report goes out as a JSON POST, and the response becomes
 * a decoded reply, `SessionExpired` or an error text. `HeartbeatLoop::cycle` backs off after an
 * error but ends the session on `SessionExpired`.
 */
#include "heartbeat/send_heartbeat.hpp"

#include "coordinator/answer.hpp"
#include "coordinator/client.hpp"
#include "coordinator/status_text.hpp"

namespace vesk {

Result<HeartbeatAnswer> send_heartbeat(const HeartbeatReport& report, std::string_view api_origin,
                                       std::string_view session_token,
                                       std::chrono::milliseconds time_limit, std::stop_token stop) {
    auto client = https_client(time_limit);
    if (!client) return fail(std::move(client.error()));
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = coordinator_url(api_origin, "/api/nodes/heartbeat");
    request.bearer_token = std::string(session_token);
    request.json_body = json::dump(report.to_json());
    request.stop = std::move(stop);
    auto response = client->send(request);
    if (!response) return fail(std::move(response.error()));
    // Must come before the general status test, which would turn a 401 into an ordinary failure:
    // the loop would then keep retrying with a dead token.
    if (response->status == 401) return SessionExpired{};
    if (!is_success_status(response->status))
        return fail("Coordinator returned " + status_text(response->status) + ".");
    auto reply = json::read<HeartbeatResponse>(response->body);
    if (!reply) return fail(std::move(reply.error()));
    return std::move(*reply);
}

}  // namespace vesk
