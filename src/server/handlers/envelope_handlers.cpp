/*
 * Creates, fetches and deletes message envelopes for the caller named in the grant. Each handler
 * passes the grant's username into its store call and writes the answer only once that call has
 * returned. Store failures are answered first, and a fetch or delete that finds nothing becomes
 * 404.
 */
#include "server/handlers/envelope_handlers.hpp"

#include "server/handlers/store_access.hpp"
#include "server/http_response.hpp"
#include "storage/envelopes.hpp"

namespace vesk {

namespace {

constexpr std::uint64_t kMaxEnvelopeRequestBytes = 81920;
constexpr std::string_view kMessageNotFound = "Message not found.";

Status answer_envelope(RouteContext& context, std::uint16_t status, const Envelope& envelope) {
    return respond_json(context.request.response, status,
                        json::OrderedJson{{"envelope", json::record_value(envelope)}});
}

}  // namespace

Status handle_envelope_create(RouteContext& context, Area area) {
    auto body = read_json_body(context.request, kMaxEnvelopeRequestBytes);
    if (!body) return fail(std::move(body.error()));
    auto envelope = json::read<Envelope>(*body);
    // A body that does not read as an envelope ends the handler with a failure; no answer is
    // written here.
    if (!envelope) return fail("Message envelope is invalid.");
    // Overwrites whatever sender the body named, so a client cannot send under another user's
    // name.
    envelope->sender = context.grant.username;
    // Zero counts as "no time given". The clock's seconds become milliseconds: 1700000000 turns
    // into 1700000000000.
    if (envelope->created_at == 0) envelope->created_at = context.state.clock.now_seconds() * 1000;

    // Stays empty when the grant has no public reservation.
    std::optional<std::string> reservation_id;
    if (context.grant.public_reservation) reservation_id = context.grant.public_reservation->id;
    auto created = write_store(context, area, [&](const PayloadStore& store) {
        return create_envelope(store, *envelope, context.grant.username, reservation_id);
    });
    if (!created) return answer_store_failure(context, created.error(), AnswerStyle::Plain);
    return answer_envelope(context, 201, *created);
}

Status handle_envelope_fetch(RouteContext& context, Area area, std::string_view envelope_id) {
    auto envelope = read_store(context, area, [&](const PayloadStore& store) {
        return read_envelope_for(store, envelope_id, context.grant.username);
    });
    if (!envelope) return report_store_failure(envelope.error());
    // The outer result holds a store failure, the inner optional a missing envelope, so the two
    // checks must keep this order.
    if (!*envelope) return respond_error(context.request.response, 404, kMessageNotFound);
    return answer_envelope(context, 200, **envelope);
}

Status handle_envelope_delete(RouteContext& context, Area area, std::string_view envelope_id) {
    auto deleted =
        write_store(context, area, Consults::AttachmentCounts, [&](const PayloadStore& store) {
            return delete_envelope_for(store, envelope_id, context.grant.username);
        });
    if (!deleted) return answer_store_failure(context, deleted.error(), AnswerStyle::Plain);
    if (!*deleted) return respond_error(context.request.response, 404, kMessageNotFound);
    return respond_json(context.request.response, 200, json::Json{{"ok", true}});
}

}  // namespace vesk
