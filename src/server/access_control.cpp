/*
 * Works out who is calling and what the grant allows. A ticket is taken from the request and
 * checked for form, then joined with the context headers; a request without context may be
 * answered from the shared grant cache, while one with context goes to the coordinator. The result
 * pairs the grant with the config snapshot it was verified under, so a config change during the
 * request cannot mix the two. The checks at the end depend on their arguments alone and expect a
 * grant that has already been verified.
 */
#include "server/access_control.hpp"

#include "coordinator/verify_ticket.hpp"
#include "server/http_response.hpp"

namespace vesk {

namespace {

// The first present spelling wins.
std::optional<std::string> context_header(const Request& request, std::string_view current,
                                          std::string_view legacy = {}) {
    if (const std::string* value = request.header(current)) return *value;
    if (!legacy.empty())
        if (const std::string* value = request.header(legacy)) return *value;
    return std::nullopt;
}

TicketContext ticket_context(const Request& request) {
    TicketContext context;
    context.reservation_id =
        context_header(request, "x-ostrel-public-reservation", "x-movaquintero-public-reservation");
    auto space = context_header(request, "x-ostrel-kesta-space", "x-movaquintero-kesta-space");
    auto room = context_header(request, "x-ostrel-kesta-room", "x-movaquintero-kesta-room");
    // Space and room count only as a pair. A request that names just one of them keeps neither,
    // and is context-free if it has no reservation or storage move.
    if (space && room) context.space_room = TicketContext::SpaceRoom{std::move(*space), std::move(*room)};
    context.storage_move_id = context_header(request, "x-ostrel-storage-move");
    return context;
}

bool is_context_free(const TicketContext& context) {
    return !context.reservation_id && !context.space_room && !context.storage_move_id;
}

std::string cache_key(const std::string& node_id, const std::string& ticket, const TicketContext& context) {
    // An absent part leaves an empty field but keeps its colon, so node "n1" and ticket "T"
    // without context give "n1:T:::". The node id is part of the key so that grants cached under
    // one id are not found under another.
    const std::string space_room =
        context.space_room ? context.space_room->space_id + ":" + context.space_room->room_id : "";
    return node_id + ":" + ticket + ":" + context.reservation_id.value_or("") + ":" + space_room + ":" +
           context.storage_move_id.value_or("");
}

}  // namespace

std::optional<std::string> presented_ticket(const Request& request) {
    // An authorization header with another scheme does not end the search; the query value is
    // still tried. The 7 is the length of "Bearer ".
    if (const std::string* authorization = request.header("authorization");
        authorization && authorization->starts_with("Bearer "))
        return authorization->substr(7);
    if (const std::string* token = request.query_value("access_token")) return *token;
    return std::nullopt;
}

bool is_well_formed_ticket(std::string_view ticket) {
    if (ticket.size() != kTicketLength) return false;
    for (char c : ticket) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

std::optional<VerifiedCaller> authenticate(const Request& request, NodeState& state) {
    auto ticket = presented_ticket(request);
    if (!ticket) return std::nullopt;
    auto config = state.config.snapshot();
    // The form is checked before the coordinator is involved, so a malformed ticket costs no round
    // trip.
    if (!config || !is_well_formed_ticket(*ticket) || !config->node_id) return std::nullopt;

    const TicketContext context = ticket_context(request);
    const bool cacheable = is_context_free(context);
    const std::string key = cache_key(*config->node_id, *ticket, context);
    const std::int64_t now = state.clock.now_seconds();
    if (cacheable) {
        // There are two layers of absence here. An empty outer value means the shared state could
        // not be read and the caller is refused; an empty inner one is a plain miss and falls
        // through to the coordinator.
        auto cached = state.grants.read([&](const GrantCache& cache) { return cache.find(key, now); });
        if (!cached) return std::nullopt;
        if (*cached) return VerifiedCaller{std::move(**cached), std::move(*config)};
    }

    auto answer = verify_ticket(state.coordinator, state.coordinator_origin, *config->node_id, *ticket, context);
    if (!answer) return std::nullopt;
    auto grant = grant_from_verification(*answer, now);
    if (!grant) return std::nullopt;
    // The outcome of the write is dropped because the grant is already verified and this request
    // does not need the cache. The grant is copied in, as the next line moves it out.
    if (cacheable) (void)state.grants.write([&](GrantCache& cache) { cache.insert(key, *grant, now); });
    return VerifiedCaller{std::move(*grant), std::move(*config)};
}

Status respond_unauthorized(ResponseStream& stream, HeaderList headers) {
    headers.insert(headers.begin(), {"WWW-Authenticate", "Bearer"});
    return respond_json(stream, 401, json::Json{{"error", "Authentication required."}},
                        std::move(headers));
}

bool has_write_right(const Grant& grant, Area area) {
    // Being the owner is not enough outside the private area: writing there takes a public
    // reservation.
    return area == Area::Private ? grant.is_owner : grant.public_reservation.has_value();
}

bool has_delete_right(const Grant& grant, Area area) {
    // Unlike writing, deleting outside the private area is also open to an owner who has no
    // reservation.
    return area == Area::Private ? grant.is_owner : grant.is_owner || grant.public_reservation.has_value();
}

bool passes_move_source_check(const Grant& grant, const Config& config) {
    if (!grant.storage_move || !config.node_id) return true;
    return *config.node_id == grant.storage_move->source_node_id;
}

bool matches_space_grant(const Grant& grant, std::string_view space, std::string_view room) {
    return grant.room && grant.room->space_id == space && grant.room->room_id == room;
}

}  // namespace vesk
