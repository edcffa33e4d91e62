#pragma once

// The text messages of space rooms: "kesta-spaces/<space id>/<room id>/<message id>.message.json"
// in the store the space lives in. Space, room and message ids are checked with `is_storage_id`
// before any of them is joined to a path. Callers hold the node state lock as the server requires.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_members.hpp"
#include "storage/payload_store.hpp"
#include "storage/storage_error.hpp"
#include "storage/storage_id.hpp"

namespace vesk {

inline constexpr std::size_t kMaxRoomMessageBodyBytes = 4000;
inline constexpr std::size_t kDefaultMessagePageSize = 40;
inline constexpr std::size_t kMaxMessagePageSize = 50;

struct RoomMessage {
    std::string author;
    std::string body;
    std::int64_t created_at = 0;
    std::string id;

    static constexpr std::string_view type_name = "RoomMessage";
    bool operator==(const RoomMessage&) const = default;
};

// All four members are required, from a file as from a client. The stored form is also the
// answer's: its member names are already in byte order.
constexpr auto json_members(std::type_identity<RoomMessage>) {
    return std::tuple{
        json::required_member("author", &RoomMessage::author),
        json::required_member("body", &RoomMessage::body),
        json::required_member("createdAt", &RoomMessage::created_at),
        json::required_member("id", &RoomMessage::id),
    };
}

struct MessagePage {
    std::vector<RoomMessage> messages;  // oldest first
    // Where the next older page ends; absent when this page reaches the oldest message.
    std::optional<std::uint64_t> next_cursor;
};

// Pages run backwards in time: without a cursor the newest `limit` messages, else the `limit`
// messages before position `cursor` of the room sorted oldest first (a cursor past the end counts
// as none). An id that is not a storage id or a limit outside 1 to 50 is `Invalid`
// "Message page is invalid.".
StorageResult<MessagePage> list_room_messages(const PayloadStore& store, std::string_view space_id,
                                              std::string_view room_id, std::size_t limit,
                                              std::optional<std::uint64_t> cursor);

// Stores `message` as it is, after checking its ids and body, as long as the space's folder plus
// the message stays within `space_limit` bytes and the store admits it. A space folder that
// cannot be measured is `Io`: it must not count as empty and so lift the limit.
StorageStatus post_room_message(const PayloadStore& store, std::string_view space_id,
                                std::string_view room_id, const RoomMessage& message,
                                std::uint64_t space_limit);

// A message arriving from another node: stored unless a message with its id exists; that one must
// be identical (then nothing is written), otherwise `AlreadyExists`.
StorageStatus import_room_message(const PayloadStore& store, std::string_view space_id,
                                  std::string_view room_id, const RoomMessage& message);

// Absent when an id is not a storage id, or the file is missing or unparsable; a file that cannot
// be read is `Io`.
StorageLookup<RoomMessage> read_room_message(const PayloadStore& store, std::string_view space_id,
                                             std::string_view room_id, std::string_view message_id);

enum class MessageDeletion { Deleted, Absent };

// Only the author may delete a message, or anyone when `caller_owns_space`; anyone else gets
// `Forbidden`. A message whose file cannot be read is `Io`.
StorageResult<MessageDeletion> delete_room_message(const PayloadStore& store,
                                                   std::string_view space_id,
                                                   std::string_view room_id,
                                                   std::string_view message_id,
                                                   std::string_view caller, bool caller_owns_space);

// Removes the file of a message that has moved to another node, whatever it holds, so that one
// that does not parse goes too; a file already gone counts as removed.
StorageStatus remove_room_message_file(const PayloadStore& store, const StorageId& space_id,
                                       const StorageId& room_id, const StorageId& message_id);

struct StoredRoomMessage {
    std::string space_id;
    std::string room_id;
    RoomMessage message;

    bool operator==(const StoredRoomMessage&) const = default;
};

// Every message of the store that can be read and parsed, newest first (createdAt descending, then
// id descending).
StorageResult<std::vector<StoredRoomMessage>> list_all_room_messages(const PayloadStore& store);

// Where one message file lies.
struct RoomMessageFile {
    std::string space_id;
    std::string room_id;
    std::string name;
};

// Every message in two steps, so that a caller can hold the node state lock while the names are
// listed and read the files after letting go of it: the message files of every room, and the
// message in one of them (absent when it is gone meanwhile or does not parse).
StorageResult<std::vector<RoomMessageFile>> room_message_files(const PayloadStore& store);
StorageLookup<StoredRoomMessage> read_room_message_file(const PayloadStore& store,
                                                        const RoomMessageFile& file);

}  // namespace vesk
