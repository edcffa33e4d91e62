#pragma once

// The node's side of moving a user's items to another node: receiving a file, importing a post,
// envelope or room message as the source exported it, and removing an item once it has moved. Every
// operation can be repeated with the same item and succeeds again, so a mover may retry any step.
// Callers hold the node state lock for writing, except around a received file, which takes that
// lock itself for its short steps only (see `StoreLock`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/byte_source.hpp"
#include "platform/json_members.hpp"
#include "storage/envelope_record.hpp"
#include "storage/payload_store.hpp"
#include "storage/post_record.hpp"
#include "storage/room_messages.hpp"
#include "storage/storage_error.hpp"
#include "storage/uploads.hpp"

namespace vesk {

// How the source node described a moved file.
struct MovedFile {
    std::string metadata;  // the upload metadata string the upload is recorded with
    std::int64_t created_at = 0;
    std::optional<std::string> owner;
};

// The shapes an item travels in from its source to its target: what the source's export answers
// and what an import takes, read with the same strictness as the item's stored form.
struct ExportedPost {
    Post post;

    static constexpr std::string_view type_name = "ExportedPost";
};

constexpr auto json_members(std::type_identity<ExportedPost>) {
    return std::tuple{json::required_member("post", &ExportedPost::post)};
}

struct ExportedEnvelope {
    Envelope envelope;

    static constexpr std::string_view type_name = "ExportedEnvelope";
};

constexpr auto json_members(std::type_identity<ExportedEnvelope>) {
    return std::tuple{json::required_member("envelope", &ExportedEnvelope::envelope)};
}

struct ExportedMessage {
    RoomMessage message;
    std::string room_id;
    std::string space_id;

    static constexpr std::string_view type_name = "ExportedMessage";
};

constexpr auto json_members(std::type_identity<ExportedMessage>) {
    return std::tuple{
        json::required_member("message", &ExportedMessage::message),
        json::required_member("roomId", &ExportedMessage::room_id),
        json::required_member("spaceId", &ExportedMessage::space_id),
    };
}

// Stores `length` bytes of `body` as the completed upload `id`. When the same upload with the same
// description is already stored, succeeds at once without reading the body; any other upload under
// that id is `AlreadyExists`. The body arrives in a temporary without the node state lock, which
// `lock.change` takes to check the id and admission before it, admission again after it, and to put
// the file and its record in place. A receive of the same id under way is waited for, and what it
// ends with decides this one. What a receive that ended with the process left (its temporary, or a
// data file it never recorded) is replaced; a failed receive leaves nothing behind.
StorageStatus put_moved_file(const StoreLock& lock, std::string_view id, std::uint64_t length,
                             const MovedFile& file, ByteSource& body);

// Stores an item in the shape its export answered ({"post": ...}, {"envelope": ...} or
// {"message": ..., "roomId": ..., "spaceId": ...}); `key` must name the same item. A value of the
// wrong shape is `Invalid` "Storage metadata is invalid.", a key that differs `Invalid` "Storage
// key is invalid.", a kind that cannot be imported `Invalid` "Storage item not found.".
StorageStatus import_storage_item(const PayloadStore& store, std::string_view kind,
                                  std::string_view key, const json::Document& value);

// Removes an item that has moved, with the owner's rights; an item already gone counts as removed.
StorageStatus remove_moved_item(const PayloadStore& store, std::string_view kind,
                                std::string_view key);

}  // namespace vesk
