/*
 * Keeps each room message as a JSON file in a folder per space and room, and serves pages,
 * imports, deletions and full listings from those files. Raw ids from callers become StorageId
 * values before a path is built, while the full listing takes its folder names from disk and
 * filters them by the same kind of check. No index is held here, so a page reads and sorts its
 * whole room on each call. Listings leave out a message that cannot be read; asking for a single
 * one reports the failure.
 */
#include "storage/room_messages.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "storage/directory.hpp"
#include "storage/file_tree.hpp"
#include "storage/record_files.hpp"
#include "storage/storage_id.hpp"

namespace vesk {

namespace {

constexpr std::string_view kMessageSuffix = ".message.json";
constexpr const char* kInvalidPage = "Message page is invalid.";
constexpr const char* kInvalidPayload = "Message payload is invalid.";

// A space and room whose ids passed the check, so their folder can be named.
struct RoomIds {
    StorageId space;
    StorageId room;

    std::filesystem::path space_directory(const PayloadStore& store) const {
        return store.spaces_directory() / space.text();
    }
    std::filesystem::path directory(const PayloadStore& store) const {
        return space_directory(store) / room.text();
    }
    std::filesystem::path message_path(const PayloadStore& store, const StorageId& id) const {
        return directory(store) / (id.text() + std::string(kMessageSuffix));
    }
};

// One bad id is enough for nothing. Each caller decides what that means: listing and posting
// answer invalid, reading and deleting answer absent.
std::optional<RoomIds> checked_room(std::string_view space_id, std::string_view room_id) {
    auto space = StorageId::parse(space_id);
    auto room = StorageId::parse(room_id);
    if (!space || !room) return std::nullopt;
    return RoomIds{std::move(*space), std::move(*room)};
}

bool is_folder(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows links, so a link to a folder counts as a folder; a failing stat counts as none.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The messages of one room folder that can be read and parsed, in the order the folder lists
// them.
StorageResult<std::vector<RoomMessage>> read_room(const std::filesystem::path& directory_path) {
    auto names = record_file_names(directory_path, kMessageSuffix);
    if (!names) return storage_failure(names.error());
    std::vector<RoomMessage> messages;
    for (const std::string& name : *names) {
        auto message = read_record<RoomMessage>(directory_path / name);
        // A failed read and an absent message are both passed over, so one damaged file does not
        // take the rest of the room with it.
        if (message && *message) messages.push_back(std::move(**message));
    }
    return messages;
}

bool has_postable_body(const RoomMessage& message) {
    // The limit counts bytes, not characters, and is taken before trimming: blanks around the text
    // use it up too. Trimming serves this test alone; the body is stored as it came.
    return message.body.size() <= kMaxRoomMessageBodyBytes && !trim(message.body).empty();
}

// The names of the entries of `path` that are storage ids and folders; none when it cannot be
// opened.
std::vector<std::string> id_folders(const std::filesystem::path& path) {
    std::vector<std::string> names;
    auto directory = DirectoryStream::open(path);
    if (!directory) return names;
    for (;;) {
        auto entry = directory->next();
        if (!entry || *entry == nullptr) break;
        const std::string_view name = (*entry)->d_name;
        // The name is tested first, so one that is no storage id is not joined to a path.
        if (is_storage_id(name) && is_folder(path / name)) names.emplace_back(name);
    }
    return names;
}

}  // namespace

StorageResult<MessagePage> list_room_messages(const PayloadStore& store, std::string_view space_id,
                                              std::string_view room_id, std::size_t limit,
                                              std::optional<std::uint64_t> cursor) {
    auto room = checked_room(space_id, room_id);
    // Refused before the room is read, so a bad request costs no disk access.
    if (!room || limit < 1 || limit > kMaxMessagePageSize)
        return storage_failure(StorageError::invalid(kInvalidPage));
    auto messages = read_room(room->directory(store));
    if (!messages) return storage_failure(messages.error());
    std::sort(messages->begin(), messages->end(), [](const RoomMessage& a, const RoomMessage& b) {
        // Equal times fall back to the id, so that positions, and with them cursors, mean the same
        // in each call while the room is unchanged.
        if (a.created_at != b.created_at) return a.created_at < b.created_at;
        return a.id < b.id;
    });

    const std::uint64_t count = messages->size();
    // With 120 messages and a limit of 50, no cursor gives positions 70 to 119 and next cursor 70;
    // cursor 70 gives 20 to 69 and next cursor 20; cursor 20 gives 0 to 19 and no next cursor. A
    // new message that sorts last leaves these older positions in place.
    const std::uint64_t end = cursor && *cursor <= count ? *cursor : count;
    const std::uint64_t start = end > limit ? end - limit : 0;
    MessagePage page;
    page.messages.assign(std::make_move_iterator(messages->begin() + start),
                         std::make_move_iterator(messages->begin() + end));
    // The condition holds exactly when `start` is above 0, so a cursor of 0 is not handed out.
    if (limit < end) page.next_cursor = start;
    return page;
}

StorageStatus post_room_message(const PayloadStore& store, std::string_view space_id,
                                std::string_view room_id, const RoomMessage& message,
                                std::uint64_t space_limit) {
    auto room = checked_room(space_id, room_id);
    auto id = StorageId::parse(message.id);
    if (!room || !id || !has_postable_body(message))
        return storage_failure(StorageError::invalid(kInvalidPayload));

    // Serialised ahead of the checks because the stored bytes, not the body alone, count towards
    // the limit and the admission.
    const std::string bytes = json::record_text(message);
    auto space_size = stored_size(room->space_directory(store));
    if (!space_size) return storage_failure(space_size.error());
    // The limit applies to the folder of the space, not of the room. With 990 bytes stored and a
    // limit of 1000, a message of 10 bytes fits and one of 11 is refused. Saturating keeps a huge
    // sum from wrapping around to a small one that would pass.
    if (saturating_add(*space_size, bytes.size()) > space_limit)
        return storage_failure(StorageError::full());
    if (auto admitted = check_admission(store, bytes.size()); !admitted) return admitted;

    // Folders are made after all checks have passed, so a refused message leaves no empty ones
    // behind.
    if (auto created = create_directory_tree(*store.file_system, room->directory(store)); !created)
        return created;
    return write_atomically(*store.file_system, room->message_path(store, *id), bytes);
}

StorageStatus import_room_message(const PayloadStore& store, std::string_view space_id,
                                  std::string_view room_id, const RoomMessage& message) {
    // The lookup has to come first, since post_room_message does not look for a message with the
    // same id.
    auto existing = read_room_message(store, space_id, room_id, message.id);
    if (!existing) return storage_failure(existing.error());
    // Bad ids and a file that does not parse look absent here too. Bad ids are then refused as
    // invalid by post_room_message; an unparsable file does not stop the import. The maximum as
    // limit switches the space limit off, as no sum can exceed it, while the store's admission
    // check still applies.
    if (!*existing)
        return post_room_message(store, space_id, room_id, message,
                                 std::numeric_limits<std::uint64_t>::max());
    if (**existing != message) return storage_failure(StorageError::already_exists());
    return {};
}

StorageLookup<RoomMessage> read_room_message(const PayloadStore& store, std::string_view space_id,
                                             std::string_view room_id,
                                             std::string_view message_id) {
    auto room = checked_room(space_id, room_id);
    auto id = StorageId::parse(message_id);
    if (!room || !id) return std::nullopt;
    return read_record<RoomMessage>(room->message_path(store, *id));
}

StorageResult<MessageDeletion> delete_room_message(
    const PayloadStore& store, std::string_view space_id, std::string_view room_id,
    std::string_view message_id, std::string_view caller, bool caller_owns_space) {
    auto room = checked_room(space_id, room_id);
    auto id = StorageId::parse(message_id);
    if (!room || !id) return MessageDeletion::Absent;
    const std::filesystem::path path = room->message_path(store, *id);
    auto message = read_record<RoomMessage>(path);
    if (!message) return storage_failure(message.error());
    // The author is known from the file alone, so the message is read before the permission is
    // decided. One that does not parse is therefore absent even for the owner of the space, and
    // stays on disk; remove_room_message_file does not read the file and has no such condition.
    if (!*message) return MessageDeletion::Absent;
    if (!caller_owns_space && (*message)->author != caller)
        return storage_failure(StorageError::forbidden());
    if (auto removed = store.file_system->remove(path); !removed)
        return io_failure(removed.error());
    return MessageDeletion::Deleted;
}

StorageStatus remove_room_message_file(const PayloadStore& store, const StorageId& space_id,
                                       const StorageId& room_id, const StorageId& message_id) {
    // The ids arrive as StorageId, so the path is built without a further check.
    return remove_file_if_present(*store.file_system,
                                  RoomIds{space_id, room_id}.message_path(store, message_id));
}

StorageResult<std::vector<StoredRoomMessage>> list_all_room_messages(const PayloadStore& store) {
    auto files = room_message_files(store);
    if (!files) return storage_failure(files.error());
    std::vector<StoredRoomMessage> all;
    for (const RoomMessageFile& file : *files) {
        auto stored = read_room_message_file(store, file);
        if (stored && *stored) all.push_back(std::move(**stored));
    }
    // Newest first, the reverse of the order in which a page is sorted; the id again settles equal
    // times.
    std::sort(all.begin(), all.end(), [](const StoredRoomMessage& a, const StoredRoomMessage& b) {
        if (a.message.created_at != b.message.created_at)
            return a.message.created_at > b.message.created_at;
        return a.message.id > b.message.id;
    });
    return all;
}

StorageResult<std::vector<RoomMessageFile>> room_message_files(const PayloadStore& store) {
    std::vector<RoomMessageFile> files;
    const std::filesystem::path spaces = store.spaces_directory();
    for (const std::string& space : id_folders(spaces)) {
        for (const std::string& room : id_folders(spaces / space)) {
            auto names = record_file_names(spaces / space / room, kMessageSuffix);
            // A room whose listing fails ends the whole call, instead of giving a result that
            // silently lacks its messages.
            if (!names) return storage_failure(names.error());
            for (std::string& name : *names) files.push_back({space, room, std::move(name)});
        }
    }
    return files;
}

StorageLookup<StoredRoomMessage> read_room_message_file(const PayloadStore& store,
                                                        const RoomMessageFile& file) {
    // The three parts are joined without a check, so `file` should come from room_message_files,
    // which takes folder names that passed is_storage_id and file names found in the room's
    // folder.
    auto message = read_record<RoomMessage>(store.spaces_directory() / file.space_id /
                                            file.room_id / file.name);
    if (!message) return storage_failure(message.error());
    if (!*message) return std::nullopt;
    // A message does not hold its space or room, so both are taken from where its file lies.
    return StoredRoomMessage{file.space_id, file.room_id, std::move(**message)};
}

}  // namespace vesk
