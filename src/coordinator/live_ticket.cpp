/*
 * Posts the session token as a bearer header to the coordinator and returns the URL from its
 * answer; a failure at any step ends the call with that step's own error.
 */
#include "coordinator/live_ticket.hpp"

#include "coordinator/answer.hpp"
#include "coordinator/client.hpp"
#include "coordinator/records.hpp"

namespace vesk {

Result<std::string> request_live_ticket(std::string_view api_origin, std::string_view session_token,
                                        std::chrono::milliseconds time_limit,
                                        std::stop_token stop) {
    auto client = https_client(time_limit);
    if (!client) return fail(std::move(client.error()));
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = coordinator_url(api_origin, "/api/auth/live-ticket");
    request.bearer_token = std::string(session_token);
    // An empty object rather than no body, because `send` adds the JSON content type only when
    // this is set.
    request.json_body = "{}";
    request.stop = std::move(stop);
    auto response = client->send(request);
    if (!response) return fail(std::move(response.error()));
    auto ticket =
        read_explained_answer<LiveTicketResponse>(*response, "Session watch could not be started.");
    if (!ticket) return fail(std::move(ticket.error()));
    // `ticket` is local and ends here, so its string can be moved out instead of copied.
    return std::move(ticket->url);
}

}  // namespace vesk
