#include "server/handlers/storage_move_handler.hpp"

#include "server/handlers/error_answers.hpp"
#include "server/handlers/move_metadata.hpp"
#include "server/handlers/step_lock.hpp"
#include "server/handlers/store_access.hpp"
#include "server/http_response.hpp"
#include "storage/envelopes.hpp"
#include "storage/items.hpp"
#include "storage/moves.hpp"
#include "storage/posts.hpp"
#include "storage/room_messages.hpp"
#include "storage/storage_id.hpp"

namespace vesk {

namespace {

constexpr std::string_view kReadOnly = "This space is read-only for your account.";
constexpr std::uint64_t kMaxImportRequestBytes = 262'144;

// Both `source` and `target` can be true at once, as on a node without a configured id. `cleanup`
// is copied from the grant and bars PUT and POST.
struct MoveRole {
    bool source = false;
    bool target = false;
    bool cleanup = false;
};

// The node's part in the grant's move, or nothing when the grant does not name this node. A node
// without an id of its own takes both parts.
std::optional<MoveRole> role_of(const Grant& grant, const Config& config) {
    // The move is tested for presence before its id is read, and a malformed id counts as no move
    // at all.
    if (!grant.storage_move || !is_storage_id(grant.storage_move->id)) return std::nullopt;
    const StorageMoveGrant& move = *grant.storage_move;
    // With source "a" and target "b", node "a" gets the source part, node "b" the target part, and
    // node "c" neither, which ends in nothing below.
    const MoveRole role{
        .source = !config.node_id || *config.node_id == move.source_node_id,
        .target = !config.node_id || *config.node_id == move.target_node_id,
        .cleanup = move.cleanup,
    };
    if (!role.source && !role.target) return std::nullopt;
    return role;
}

Status answer(RouteContext& context, std::uint16_t status, std::string_view message) {
    return send_error_reply(context.request.response,
                            error_reply(AnswerStyle::Plain, status, message));
}

Status answer_ok(RouteContext& context) {
    return respond_json(context.request.response, 200, json::Json{{"ok", true}});
}

// A storage error is answered through the mapping table. A poisoned lock gives no answer, as
// `answer_store_failure` decides.
Status answer_outcome(RouteContext& context, const StoreOutcome<void>& outcome) {
    if (!outcome) return answer_store_failure(context, outcome.error(), AnswerStyle::Plain);
    return answer_ok(context);
}

// What the source answers for one item: the item in the shape an import takes, or the 404 text.
struct Export {
    std::optional<json::Json> item;
    // This default stands for a kind that is not recognised; known kinds put their own text here.
    std::string_view missing = "Storage item not found.";
};

// The item read by `lookup` in its exported shape, or `missing` when there is no such item.
template <class Item, class Shape>
StorageResult<Export> export_of(StorageLookup<Item> lookup, std::string_view missing, Shape shape) {
    // Two layers are taken apart in order: a failed lookup is a storage error, while a lookup that
    // worked but found nothing becomes the 404 text.
    if (!lookup) return storage_failure(lookup.error());
    if (!*lookup) return Export{std::nullopt, missing};
    // The item is moved into its exported shape and turned into JSON at once, while the read lock
    // of `export_from_source` is still held, so the answer can be written later without the store.
    return Export{json::record_value<json::Json>(shape(std::move(**lookup)))};
}

StorageResult<Export> export_item(const PayloadStore& store, ItemKind kind, std::string_view key) {
    switch (kind) {
        case ItemKind::File:
            // Files leave through the download route, which lets a move grant's source serve them.
            return Export{std::nullopt, "File not found."};
        case ItemKind::Post:
            return export_of(read_post(store, key), "Post not found.",
                             [](Post post) { return ExportedPost{std::move(post)}; });
        case ItemKind::Envelope:
            return export_of(
                read_envelope(store, key), "Message not found.",
                [](Envelope envelope) { return ExportedEnvelope{std::move(envelope)}; });
        case ItemKind::Message: {
            // A message key carries the space, room and message ids together. A key that does not
            // split is reported like a message that is not there.
            const auto parts = split_message_key(key);
            if (!parts) return Export{std::nullopt, "Message not found."};
            return export_of(
                read_room_message(store, parts->space_id, parts->room_id, parts->message_id),
                "Message not found.", [&](RoomMessage message) {
                    // `parts` is captured by reference, which holds because `export_of` calls the
                    // shape before it returns.
                    return ExportedMessage{std::move(message), parts->room_id, parts->space_id};
                });
        }
    }
    return Export{};
}

Status export_from_source(RouteContext& context, Area area, std::string_view kind,
                          std::string_view key) {
    const auto parsed = parse_item_kind(kind);
    auto exported = read_store(context, area, [&](const PayloadStore& store) {
        // An unknown kind yields an empty Export without touching the store, and so ends in the
        // 404 with the default text.
        return parsed ? export_item(store, *parsed, key) : StorageResult<Export>(Export{});
    });
    // Unlike import and removal, an export reports a storage error instead of mapping it, so the
    // request fails without an answer.
    if (!exported) return report_store_failure(exported.error());
    if (!exported->item) return answer(context, 404, exported->missing);
    return respond_json(context.request.response, 200, *exported->item);
}

Status receive_file(RouteContext& context, Area area, std::string_view key) {
    Request& request = context.request;
    const std::string* header = request.header("x-ostrel-storage-metadata");
    // A missing header and one that cannot be parsed are treated alike, and both are refused
    // before the body is read.
    const auto file = header ? moved_file_from_header(*header) : std::nullopt;
    if (!file) return answer(context, 400, "File metadata is invalid.");
    // Declared before the call because the functions passed to `put_moved_file` point back to it.
    // The body comes from the other node at network speed, so the lock is not held around the
    // whole call.
    StepLock lock(context, area);
    auto received = put_moved_file(lock.lock(), key, request.content_length, *file, request.body);
    // Must come before the look at `received`: a poisoned step also reaches the operation as an io
    // error, which would otherwise be answered as a storage failure.
    if (lock.poisoned()) return report_store_failure(*lock.poisoned());
    if (!received)
        return answer_store_failure(context, StoreFailure::storage(received.error()),
                                    AnswerStyle::Plain);
    return answer_ok(context);
}

Status import_item(RouteContext& context, Area area, std::string_view kind, std::string_view key) {
    Request& request = context.request;
    const std::string* content_type = request.header("content-type");
    // Without a semicolon `find` gives npos and the whole value is compared. "application/json;
    // charset=utf-8" passes, while "Application/JSON" does not, since the comparison is exact.
    if (!content_type ||
        std::string_view(*content_type).substr(0, content_type->find(';')) != "application/json")
        return answer(context, 415, "JSON is required.");
    auto body = read_json_body(request, kMaxImportRequestBytes);
    if (!body) return answer(context, 400, "Request body is invalid.");
    // The body is read and parsed before `write_store` takes the lock, so a slow sender does not
    // hold up other users of the store.
    const auto value = json::Document::parse(*body);
    if (!value) return answer(context, 400, "Storage metadata is invalid.");
    return answer_outcome(context, write_store(context, area, [&](const PayloadStore& store) {
                              return import_storage_item(store, kind, key, *value);
                          }));
}

Status remove_item(RouteContext& context, Area area, std::string_view kind, std::string_view key) {
    return answer_outcome(context, write_store(context, area, Consults::AttachmentCounts,
                                               [&](const PayloadStore& store) {
                                                   return remove_moved_item(store, kind, key);
                                               }));
}

}  // namespace

Status handle_storage_move(RouteContext& context, Area area, std::string_view kind,
                           std::string_view key) {
    const auto role = role_of(context.grant, context.config);
    // Settles the grant before the method is looked at, so a caller without a part in the move
    // gets 403 even for an unknown method.
    if (!role) return answer(context, 403, kReadOnly);
    const std::string& method = context.request.method;
    if (method == "GET") {
        // Exporting counts as a download, so the node's download setting can forbid it even to the
        // source.
        if (!role->source || !context.config.allow_downloads)
            return answer(context, 403, kReadOnly);
        return export_from_source(context, area, kind, key);
    }
    if (method == "PUT") {
        // PUT is for files alone. A cleanup grant brings nothing new onto the node, so it is
        // refused here and for POST.
        if (!role->target || role->cleanup || kind != item_kind_word(ItemKind::File))
            return answer(context, 403, kReadOnly);
        return receive_file(context, area, key);
    }
    if (method == "POST") {
        if (!role->target || role->cleanup) return answer(context, 403, kReadOnly);
        return import_item(context, area, kind, key);
    }
    if (method == "DELETE") return remove_item(context, area, kind, key);
    return answer(context, 405, "Method not allowed.");
}

}  // namespace vesk
