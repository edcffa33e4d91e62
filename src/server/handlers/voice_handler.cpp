/*
 * Carries out one action of the voice relay for the caller named by the grant. Request data is
 * read and parsed first, then the action runs on the shared rooms under their lock and yields a
 * plain answer value. The response is written after the lock is released, so a slow client does
 * not hold up other rooms.
 */
#include "server/handlers/voice_handler.hpp"

#include "platform/numbers.hpp"
#include "server/http_response.hpp"
#include "voice/voice_relay.hpp"

namespace vesk {

namespace {

struct VoiceAnswer {
    std::uint16_t status = 200;
    json::Json body;
};

// The view points into the request's query map, so it may be used just as long as the request
// lives.
std::optional<std::string_view> peer_query(const Request& request) {
    const std::string* peer = request.query_value("peerId");
    if (peer == nullptr) return std::nullopt;
    return *peer;
}

Result<std::uint64_t> after_query(const Request& request) {
    const std::string* text = request.query_value("after");
    // Without the parameter the sync starts from zero; a parameter that is present must be a
    // number.
    if (text == nullptr) return 0;
    auto after = parse_unsigned<std::uint64_t>(*text);
    if (!after) return fail("Query value is invalid.");
    return after;
}

// The answer to an outcome of the rooms: `make` builds it from the value, a refusal stays one.
template <class T, class Make>
VoiceOutcome<VoiceAnswer> answered(VoiceOutcome<T> outcome, Make&& make) {
    // The refusal moves over unchanged into an outcome of the answer type, so `make` runs for
    // accepted actions alone.
    if (!outcome) return std::unexpected(outcome.error());
    // An action without a value, such as leave, has nothing to pass, so its `make` takes no
    // argument.
    if constexpr (std::is_void_v<T>)
        return make();
    else
        return make(std::move(*outcome));
}

// Runs `action` on the rooms under their lock, which is held just until the answer value is
// built; the answer is written after it is released.
template <class Action>
Status answer(RouteContext& context, Action&& action) {
    // The return type is spelled out so that every action gives the same outcome type, whatever it
    // does with the rooms.
    auto outcome = context.state.voice_rooms.write(
        [&](VoiceRooms& rooms) -> VoiceOutcome<VoiceAnswer> { return action(rooms); });
    // Two layers are checked in turn: the outer one tells whether the locked call itself worked,
    // the inner one whether the rooms accepted the action.
    if (!outcome) return fail(std::move(outcome.error()));
    ResponseStream& response = context.request.response;
    if (!*outcome) {
        // A full room has its own status, 409. Other refusals share the 403.
        if ((*outcome).error() == VoiceRefusal::RoomFull)
            return respond_error(response, 409, "This voice room is full.");
        return respond_error(response, 403, "This space is read-only for your account.");
    }
    return respond_json(response, (*outcome)->status, (*outcome)->body);
}

}  // namespace

Status handle_voice(RouteContext& context, const RoomGrant& room, std::string_view action) {
    Request& request = context.request;
    // Space and room come from the grant and not from the request, so a body or query cannot name
    // another room.
    const VoiceRoomKey key{room.space_id, room.room_id};
    const std::string& caller = context.grant.username;

    if (action == "join") {
        // Read and parsed before the lock is taken, since waiting for the body under it would
        // block the other rooms.
        auto body = read_json_body(request, kMaxVoiceRequestBytes);
        if (!body) return fail(std::move(body.error()));
        auto peer = parse_voice_join(*body);
        if (!peer) return fail(std::move(peer.error()));
        return answer(context, [&](VoiceRooms& rooms) {
            return answered(rooms.join(key, *peer, caller), [](json::Json view) {
                return VoiceAnswer{200, std::move(view)};
            });
        });
    }
    if (action == "signals") {
        auto body = read_json_body(request, kMaxVoiceRequestBytes);
        if (!body) return fail(std::move(body.error()));
        auto signal = parse_voice_signal(*body);
        if (!signal) return fail(std::move(signal.error()));
        return answer(context, [&](VoiceRooms& rooms) {
            // The signal is moved out of the captured variable, so this action can be run once and
            // not repeated.
            return answered(rooms.post_signal(key, std::move(*signal), caller),
                            [](std::uint64_t sequence) {
                                // Answers 202 with the sequence number, since the signal is posted
                                // for a peer to collect and not delivered by this call.
                                return VoiceAnswer{202, json::Json{{"sequence", sequence}}};
                            });
        });
    }
    if (action == "sync") {
        // An invalid number fails the request before the rooms are locked.
        auto after = after_query(request);
        if (!after) return fail(std::move(after.error()));
        return answer(context, [&](VoiceRooms& rooms) -> VoiceOutcome<VoiceAnswer> {
            // Sync gives its view directly, without a refusal to pass on, so `answered` is not
            // needed here or in peek.
            return VoiceAnswer{200, rooms.sync(key, peer_query(request), *after, caller)};
        });
    }
    if (action == "peek") {
        return answer(context, [&](VoiceRooms& rooms) -> VoiceOutcome<VoiceAnswer> {
            return VoiceAnswer{200, rooms.peek(key)};
        });
    }
    if (action == "leave") {
        return answer(context, [&](VoiceRooms& rooms) {
            return answered(rooms.leave(key, peer_query(request), caller), [] {
                return VoiceAnswer{200, json::Json{{"ok", true}}};
            });
        });
    }
    // Reached by any action word not handled above, whatever the HTTP method was.
    return respond_error(request.response, 405, "Method not allowed.");
}

}  // namespace vesk
