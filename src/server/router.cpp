/*
 * Takes a request through a fixed series of stages to the handler that answers it. Health checks
 * and preflights are answered before authentication; then come the node-wide routes, which use the
 * configuration from verification. After those, a fresh configuration snapshot feeds diagnostics,
 * the transfer gate and the remaining routes. Each route either claims the request by returning a
 * status or returns nothing, so that the next one is tried, and a request nobody claims gets a
 * 404. Routes check the enabled directions and some of the caller's rights before they call a
 * handler.
 */
#include "server/router.hpp"

#include <functional>
#include <optional>

#include "server/access_control.hpp"
#include "server/cors.hpp"
#include "server/handlers/diagnostics_handlers.hpp"
#include "server/handlers/download_handler.hpp"
#include "server/handlers/envelope_handlers.hpp"
#include "server/handlers/node_handlers.hpp"
#include "server/handlers/room_message_handlers.hpp"
#include "server/handlers/post_handlers.hpp"
#include "server/handlers/storage_item_handlers.hpp"
#include "server/handlers/storage_move_handler.hpp"
#include "server/handlers/upload_handlers.hpp"
#include "server/handlers/voice_handler.hpp"
#include "server/http_response.hpp"
#include "server/room_path.hpp"
#include "server/route_paths.hpp"
#include "server/transfer_policy.hpp"
#include "storage/storage_id.hpp"

namespace vesk {

namespace {

// Also the answer when uploads are switched off for a create or an append, so the text alone does
// not tell whether the grant or the configuration refused.
constexpr std::string_view kReadOnly = "This space is read-only for your account.";
constexpr std::string_view kDirectionDisabled = "This transfer direction is disabled.";

// A route answers (or fails) when it matches, and leaves the request to the next one otherwise.
using Route = std::function<std::optional<Status>(RouteContext&)>;

// tus clients expect "Tus-Resumable" on every answer of an upload path but the preflight, the
// router's own refusals included.
HeaderList refusal_headers(const Request& request) {
    // Follows the same match as uploads_route, whatever the method: "/files/x" gets the header,
    // while "/v1/files/x", a download path, does not.
    if (!match_collection(request.path, "files", "/files")) return {};
    return {{"Tus-Resumable", "1.0.0"}};
}

Status refuse(RouteContext& context, std::uint16_t status, std::string_view message) {
    return respond_json(context.request.response, status, json::Json{{"error", std::string(message)}},
                        refusal_headers(context.request));
}

bool is(const RouteContext& context, std::string_view method) { return context.request.method == method; }

// --- node-wide routes, before the transfer policy gate ---

std::optional<Status> status_route(RouteContext& context) {
    if (!is(context, "GET") || context.request.path != "/v1/status") return std::nullopt;
    return handle_status(context);
}

std::optional<Status> clear_all_route(RouteContext& context) {
    if (!is(context, "DELETE") || context.request.path != "/v1/storage") return std::nullopt;
    return handle_clear_storage(context, false);
}

std::optional<Status> clear_private_route(RouteContext& context) {
    if (!is(context, "DELETE") || context.request.path != "/v1/spaces/private/storage") return std::nullopt;
    return handle_clear_storage(context, true);
}

// Node-wide measurements, on the configuration as it is now; not subject to the transfer policy.
std::optional<Status> diagnostics_route(RouteContext& context) {
    constexpr std::string_view prefix = "/v1/diagnostics/";
    if (!is(context, "POST") || !context.request.path.starts_with(prefix)) return std::nullopt;
    // The handler gets whatever follows the prefix, which is empty for "/v1/diagnostics/" itself.
    return handle_diagnostics(context, std::string_view(context.request.path).substr(prefix.size()));
}

// --- routes behind the transfer policy gate ---

// Any method: the grant and the node's role are checked inside the handler.
std::optional<Status> storage_move_route(RouteContext& context) {
    auto target = match_move_path(context.request.path);
    if (!target) return std::nullopt;
    return handle_storage_move(context, target->area, target->kind, target->key);
}

// Listing an area and deleting one item; every other method of the family is refused.
std::optional<Status> storage_items_route(RouteContext& context) {
    constexpr std::string_view prefix = "/v1/storage/items/";
    const std::string_view path = context.request.path;
    if (!path.starts_with(prefix)) return std::nullopt;
    auto pieces = split_segments(path.substr(prefix.size()));
    // Pads with empty views so that indexes 1 and 2 exist even when the path stops after the area.
    // Longer paths keep their extra pieces, which are ignored below.
    pieces.resize(std::max<std::size_t>(pieces.size(), 3));
    const auto area = parse_area(pieces[0]);
    // An unknown area leaves the request unclaimed and it ends as a 404, whereas a known area with
    // an unsuitable method gets the 405 below.
    if (!area) return std::nullopt;
    const std::string_view kind = pieces[1];
    const std::string_view key = pieces[2];
    // An empty kind means the area itself is addressed, with or without a trailing slash. A GET
    // that names a kind falls through to the 405.
    if (is(context, "GET") && kind.empty()) {
        if (!context.config.allow_downloads) return refuse(context, 403, kDirectionDisabled);
        return handle_list_storage_items(context, *area);
    }
    // Kind and key are passed on as they stand in the path, without percent decoding, unlike those
    // of storage_move_route.
    if (is(context, "DELETE") && !kind.empty() && !key.empty()) {
        if (!context.config.allow_uploads) return refuse(context, 403, kDirectionDisabled);
        return handle_delete_storage_item(context, *area, kind, key);
    }
    return refuse(context, 405, "Method not allowed.");
}

std::optional<Status> feed_state_route(RouteContext& context) {
    if (!is(context, "GET") || context.request.path != "/v1/zuno/state") return std::nullopt;
    if (!context.config.allow_downloads) return refuse(context, 403, kDirectionDisabled);
    return handle_feed_state(context);
}

std::optional<Status> posts_route(RouteContext& context) {
    auto target = match_collection(context.request.path, "zuno/posts", "/v1/zuno/posts");
    if (!target) return std::nullopt;
    // No item means the collection: GET lists it and POST adds to it. Other methods are left
    // unclaimed and end as a 404, not a 405.
    if (!target->item) {
        if (is(context, "GET")) {
            if (!context.config.allow_downloads) return refuse(context, 403, kDirectionDisabled);
            return handle_post_list(context, target->area);
        }
        if (!is(context, "POST")) return std::nullopt;
        // Two conditions share one refusal: uploads must be enabled on the node, and the grant
        // must allow writing to this particular area.
        if (!context.config.allow_uploads || !has_write_right(context.grant, target->area))
            return refuse(context, 403, kReadOnly);
        return handle_post_create(context, target->area);
    }
    // The id is checked before the upload switch, so a malformed id gets a 404 even while uploads
    // are disabled.
    if (!is(context, "DELETE") || !is_storage_id(*target->item)) return std::nullopt;
    if (!context.config.allow_uploads) return refuse(context, 403, kDirectionDisabled);
    return handle_post_delete(context, target->area, *target->item);
}

std::optional<Status> envelopes_route(RouteContext& context) {
    auto target = match_collection(context.request.path, "mivo/envelopes", "/v1/mivo/envelopes");
    if (!target) return std::nullopt;
    if (!target->item) {
        if (!is(context, "POST")) return std::nullopt;
        if (!context.config.allow_uploads || !has_write_right(context.grant, target->area))
            return refuse(context, 403, kReadOnly);
        return handle_envelope_create(context, target->area);
    }
    const std::string& id = *target->item;
    // Keeps malformed ids, the empty one from a trailing slash included, away from the handlers
    // below.
    if (!is_storage_id(id)) return std::nullopt;
    if (is(context, "GET")) {
        if (!context.config.allow_downloads) return refuse(context, 403, kDirectionDisabled);
        return handle_envelope_fetch(context, target->area, id);
    }
    if (is(context, "DELETE")) return handle_envelope_delete(context, target->area, id);
    return std::nullopt;
}

// Serves the tus protocol: POST on the collection creates an upload, then HEAD asks for its
// offset, PATCH appends and DELETE terminates it. Reading the finished content goes through
// download_route, under other paths.
std::optional<Status> uploads_route(RouteContext& context) {
    auto target = match_collection(context.request.path, "files", "/files");
    if (!target) return std::nullopt;
    const Grant& grant = context.grant;
    if (!target->item) {
        if (!is(context, "POST")) return std::nullopt;
        if (!context.config.allow_uploads || !has_write_right(grant, target->area))
            return refuse(context, 403, kReadOnly);
        return handle_upload_create(context, target->area);
    }
    const std::string& id = *target->item;
    if (!is_storage_id(id)) return std::nullopt;
    // The offset query is passed on whichever transfer directions are enabled; a client needs the
    // offset to know where its next PATCH has to start.
    if (is(context, "HEAD")) return handle_upload_offset(context, target->area, id);
    if (is(context, "PATCH")) {
        if (!context.config.allow_uploads || !has_write_right(grant, target->area))
            return refuse(context, 403, kReadOnly);
        return handle_upload_append(context, target->area, id);
    }
    if (is(context, "DELETE")) {
        // Terminating asks for the delete right on the area, not the write right that creating and
        // appending need.
        if (!context.config.allow_uploads || !has_delete_right(grant, target->area))
            return refuse(context, 403, kReadOnly);
        return handle_upload_terminate(context, target->area, id);
    }
    return std::nullopt;
}

std::optional<Status> download_route(RouteContext& context) {
    auto target = match_collection(context.request.path, "content", "/v1/files");
    // The bare collection has nothing to download and stays unclaimed, so "/v1/files" ends as a
    // 404 for any method that gets this far.
    if (!target || !target->item) return std::nullopt;
    // Anything but reading would look like success while changing nothing.
    if (!is(context, "GET") && !is(context, "HEAD")) return refuse(context, 405, "Method not allowed.");
    // Comes before the 404 below, so a caller failing this check gets a 403 whatever id was asked
    // for.
    if (!passes_move_source_check(context.grant, context.config)) return refuse(context, 403, kReadOnly);
    // Disabled downloads and a malformed id get the same answer, unlike the listing routes, which
    // report a disabled direction with a 403.
    if (!context.config.allow_downloads || !is_storage_id(*target->item))
        return refuse(context, 404, "File not found.");
    return handle_download(context, target->area, *target->item);
}

// A room's messages and its voice relay, both behind the caller's space grant for that room. A
// message request whose method or item does not fit is left to the routes below.
std::optional<Status> room_route(RouteContext& context) {
    auto target = parse_room_path(context.request.path);
    if (!target) return std::nullopt;
    if (target->family == RoomFamily::Messages) {
        const bool collection = !target->item;
        // GET and POST fit only without an item, DELETE only with a well-formed id. A trailing
        // slash after "messages" makes an empty item, so a GET there does not fit.
        const bool fits = (collection && (is(context, "GET") || is(context, "POST"))) ||
                          (!collection && is(context, "DELETE") && is_storage_id(*target->item));
        if (!fits) return std::nullopt;
    }
    // The grant is compared only once the request has the right shape, so a message request that
    // does not fit gets a 404 and not this 403.
    const RoomGrant* room = granted_room(context.grant, *target);
    if (room == nullptr) return refuse(context, 403, kReadOnly);
    // Dereferencing the item is sound because parse_room_path sets it for every Voice path. The
    // method is not looked at here.
    if (target->family == RoomFamily::Voice) return handle_voice(context, *room, *target->item);
    if (is(context, "GET")) return handle_message_list(context, *room);
    if (is(context, "POST")) return handle_message_post(context, *room);
    // Only DELETE with a valid id is left, since the `fits` test let through nothing else.
    return handle_message_delete(context, *room, *target->item);
}

// Tries the routes in the order given and stops at the first that returns a status. A failed
// status counts as an answer too: it is passed up, and no later route runs on a response that may
// already be partly written.
std::optional<Status> first_match(RouteContext& context, std::initializer_list<Route> routes) {
    for (const Route& route : routes)
        if (auto answered = route(context)) return answered;
    return std::nullopt;
}

}  // namespace

Status route_request(Request& request, NodeState& state) {
    // Answered before authentication, so a probe needs no credentials. Only GET matches; a HEAD on
    // this path goes on to authentication.
    if (request.method == "GET" && request.path == "/v1/health")
        return respond_json(request.response, 200, json::Json{{"protocol", "tus/1.0.0"}, {"status", "ok"}});
    // Must come before authentication, because browsers send preflight requests without
    // credentials. It applies to every path, known or not.
    if (request.method == "OPTIONS") return respond_preflight(request.response);

    auto caller = authenticate(request, state);
    if (!caller) return respond_unauthorized(request.response, refusal_headers(request));

    // These routes run ahead of the transfer gate, so status and clearing can still be reached
    // while transfers are paused.
    RouteContext node_wide{request, state, caller->grant, caller->config};
    if (auto answered = first_match(node_wide, {status_route, clear_all_route, clear_private_route}))
        return *answered;

    // The rest of the request sees the configuration as it is now, not as it was at verification.
    auto config = state.config.snapshot();
    // Without a configuration nothing below can be decided, so the request fails without an answer
    // instead of falling back to the configuration from verification.
    if (!config) return fail(std::move(config.error()));
    RouteContext context{request, state, caller->grant, *config};
    // Has to stay above the gate: moved below it, diagnostics would get a 503 whenever transfers
    // are paused.
    if (auto answered = diagnostics_route(context)) return *answered;
    if (!transfers_allowed(*config)) return refuse(context, 503, "Vesk policy has paused transfers.");

    // The path shapes of these routes do not overlap, so their order does not affect which one
    // answers. A new route that shares a prefix with one of them would make the order matter.
    if (auto answered =
            first_match(context, {storage_move_route, feed_state_route, storage_items_route, posts_route,
                                  envelopes_route, uploads_route, download_route, room_route}))
        return *answered;
    // Reached for unknown paths and also for known ones whose route declined the method or the id.
    return refuse(context, 404, "Not found.");
}

}  // namespace vesk
