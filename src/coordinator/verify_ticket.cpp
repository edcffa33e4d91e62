/*
 * Builds one JSON request from the ticket and its context, posts it and turns the answer into an
 * optional grant. Sending, status and decoding are checked in that order, and the first one that
 * goes wrong ends the call.
 */
#include "coordinator/verify_ticket.hpp"

#include "coordinator/answer.hpp"

namespace vesk {

std::optional<VerifyResponse> verify_ticket(const HttpClient& client, std::string_view api_origin,
                                            std::string_view node_id, std::string_view ticket,
                                            const TicketContext& context) {
    json::Json body = {{"nodeId", std::string(node_id)}, {"ticket", std::string(ticket)}};
    if (context.reservation_id) body["reservationId"] = *context.reservation_id;
    // Both ids live in one optional, so the body carries the two keys together or not at all.
    if (context.space_room) {
        body["kestaSpaceId"] = context.space_room->space_id;
        body["kestaRoomId"] = context.space_room->room_id;
    }
    if (context.storage_move_id) body["storageMoveId"] = *context.storage_move_id;

    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = coordinator_url(api_origin, "/api/nodes/tickets/verify");
    request.json_body = json::dump(body);
    auto response = client.send(request);
    // Tested before decoding, so the body of an error answer is not read as a grant.
    if (!response || !is_success_status(response->status)) return std::nullopt;
    auto grant = json::read<VerifyResponse>(response->body);
    if (!grant) return std::nullopt;
    return std::move(*grant);
}

}  // namespace vesk
