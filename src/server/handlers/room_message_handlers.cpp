/*
 * Handlers that list, post and delete the messages of one room. The room grant supplies everything
 * that locates and limits the work: the area, the space and room ids, the byte limit and the owner
 * flag. Each handler makes one store call, and request input is parsed before it. Listing and
 * posting build their JSON from records already in memory, after that call has returned.
 */
#include "server/handlers/room_message_handlers.hpp"

#include "platform/crypto.hpp"
#include "server/handlers/store_access.hpp"
#include "server/http_response.hpp"
#include "server/query_parameters.hpp"
#include "server/room_path.hpp"
#include "storage/room_messages.hpp"

namespace vesk {

namespace {

constexpr std::uint64_t kMaxMessageRequestBytes = 16384;

}  // namespace

Status handle_message_list(RouteContext& context, const RoomGrant& room) {
    auto limit = page_limit(context.request.query, {kDefaultMessagePageSize, kMaxMessagePageSize});
    if (!limit) return fail(std::move(limit.error()));
    auto cursor = page_cursor(context.request.query);
    if (!cursor) return fail(std::move(cursor.error()));
    // The area comes from the room grant through room_area, not from a route parameter as in the
    // post handlers.
    auto page = read_store(context, room_area(room), [&](const PayloadStore& store) {
        return list_room_messages(store, room.space_id, room.room_id, *limit, *cursor);
    });
    if (!page) return report_store_failure(page.error());

    json::OrderedJson messages = json::OrderedJson::array();
    for (const RoomMessage& message : page->messages)
        messages.push_back(json::record_value(message));
    const auto next = page->next_cursor;
    // Both arms are wrapped in OrderedJson because a conditional needs one common type. A next
    // cursor of 75 is sent as the string "75", and a page without one sends null.
    return respond_json(
        context.request.response, 200,
        json::OrderedJson{{"messages", std::move(messages)},
                          {"nextCursor", next ? json::OrderedJson(std::to_string(*next))
                                              : json::OrderedJson(nullptr)}});
}

Status handle_message_post(RouteContext& context, const RoomGrant& room) {
    auto body = read_json_body(context.request, kMaxMessageRequestBytes);
    if (!body) return fail(std::move(body.error()));
    auto message = json::read<RoomMessage>(*body);
    if (!message) return fail("Message payload is invalid.");
    // Only the text is the client's: who wrote it, its id and its time are the node's word.
    message->author = context.grant.username;
    // Replaced even when the body carried an id or a time, unlike a new post, which keeps those
    // the client chose. The time is in milliseconds.
    message->id = random_uuid();
    message->created_at = context.state.clock.now_seconds() * 1000;

    auto posted = write_store(context, room_area(room), [&](const PayloadStore& store) {
        // The room's byte limit goes into the same call as the message, so the store can apply it
        // within the write access that adds the message.
        return post_room_message(store, room.space_id, room.room_id, *message, room.limit_bytes);
    });
    if (!posted) return answer_store_failure(context, posted.error(), AnswerStyle::Plain);
    // The reply is built from the local message, not from the store's result, so author, id and
    // time have to be set before the store call for the client to see what was passed on.
    return respond_json(context.request.response, 201,
                        json::OrderedJson{{"message", json::record_value(*message)}});
}

Status handle_message_delete(RouteContext& context, const RoomGrant& room,
                             std::string_view message_id) {
    auto deleted = write_store(context, room_area(room), [&](const PayloadStore& store) {
        // The username and the room's owner flag are both passed on, leaving the permission
        // decision to the storage call. The flag is the room's, not the node-wide is_owner that
        // post deletion uses.
        return delete_room_message(store, room.space_id, room.room_id, message_id,
                                   context.grant.username, room.owner);
    });
    if (!deleted) return answer_store_failure(context, deleted.error(), AnswerStyle::Plain);
    // Only Absent becomes a 404; every other outcome of a successful call is answered as ok.
    if (*deleted == MessageDeletion::Absent)
        return respond_error(context.request.response, 404, "Message not found.");
    return respond_json(context.request.response, 200, json::Json{{"ok", true}});
}

}  // namespace vesk
