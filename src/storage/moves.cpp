#include "storage/moves.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "storage/body_reception.hpp"
#include "storage/envelopes.hpp"
#include "storage/file_tree.hpp"
#include "storage/items.hpp"
#include "storage/posts.hpp"
#include "storage/room_messages.hpp"
#include "storage/uploads.hpp"

namespace vesk {

namespace {

bool anything_at(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

bool describes_same_file(const UploadRecord& record, std::uint64_t length, const MovedFile& file) {
    return record.complete && record.length == length && record.offset == length &&
           record.metadata == file.metadata && record.created_at == file.created_at &&
           record.created_by == file.owner;
}

// Refuses an id already taken, unless it holds exactly this file (true: nothing to do). A data file
// without a record was left by a receive that ended between putting its file in place and recording
// it: nothing lists or counts it as an upload, so it goes like a leftover temporary.
StorageResult<bool> already_received(const PayloadStore& store, const StorageId& id,
                                     std::uint64_t length, const MovedFile& file) {
    auto record = load_upload(store, id.text());
    if (!record) return storage_failure(record.error());
    if (*record) {
        if (describes_same_file(**record, length, file) &&
            regular_file_size(store.data_path(id)) == length)
            return true;
        return storage_failure(StorageError::already_exists());
    }
    if (anything_at(store.record_path(id))) return storage_failure(StorageError::already_exists());
    if (auto removed = remove_file_if_present(*store.file_system, store.data_path(id)); !removed)
        return storage_failure(removed.error());
    return false;
}

// A receive's temporary, created exclusively and locked (flock) from then until the file is in
// place or given up, which is how a later receive of the same id tells it from a temporary that a
// process left when it ended mid-receive.
struct ClaimedTemporary {
    const FileSystem* file_system;
    std::filesystem::path path;
    UniqueFd file;
};

// What a look at the temporary's name found: the temporary, claimed for this receive, or else the
// open temporary of a receive under way.
struct TemporaryLook {
    std::optional<ClaimedTemporary> claimed;
    UniqueFd receiving;
};

// Called with the node state lock held for writing, which every claim takes: a temporary whose lock
// is free is therefore no receive's any more.
StorageResult<TemporaryLook> claim_temporary(const FileSystem& file_system,
                                             const std::filesystem::path& path) {
    for (;;) {
        auto created = file_system.open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (created) {
            if (::flock(created->get(), LOCK_EX | LOCK_NB) != 0) return io_failure_from_errno();
            return TemporaryLook{ClaimedTemporary{&file_system, path, std::move(*created)}, {}};
        }
        if (created.error().number != EEXIST) return io_failure(created.error());
        auto existing = file_system.open(path, O_RDONLY);
        if (!existing) {
            if (existing.error().number == ENOENT) continue;  // its receive gave it up just now
            return io_failure(existing.error());
        }
        if (::flock(existing->get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return TemporaryLook{std::nullopt, std::move(*existing)};
            return io_failure_from_errno();
        }
        if (auto removed = remove_file_if_present(file_system, path); !removed)
            return storage_failure(removed.error());
    }
}

// Claims the temporary for a receive, after checking the id and the store's admission; nothing when
// the same file is stored already. A receive of the same id under way is waited for without the
// node state lock, and the checks then start again: the file it stored, or its failure, decides
// what this receive does.
StorageResult<std::optional<ClaimedTemporary>> claim_receive(const StoreLock& lock,
                                                             const StorageId& id,
                                                             std::uint64_t length,
                                                             const MovedFile& file) {
    for (;;) {
        bool stored_already = false;
        TemporaryLook look;
        auto looked = lock.change([&](const PayloadStore& store) -> StorageStatus {
            auto received = already_received(store, id, length, file);
            if (!received) return storage_failure(received.error());
            stored_already = *received;
            if (stored_already) return {};
            if (auto admitted = check_admission(store, length); !admitted) return admitted;
            auto claimed = claim_temporary(*store.file_system, store.move_temporary_path(id));
            if (!claimed) return storage_failure(claimed.error());
            look = std::move(*claimed);
            return {};
        });
        if (!looked) return storage_failure(looked.error());
        if (stored_already) return std::nullopt;
        if (look.claimed) return std::move(look.claimed);
        if (auto waited = wait_for_exclusive_lock(look.receiving.get()); !waited)
            return storage_failure(StorageError::io(waited.error()));
    }
}

// Copies the whole body into the temporary and flushes it, since the record that will vouch for the
// bytes is flushed too.
StorageStatus fill_temporary(ByteSource& body, const ClaimedTemporary& temporary,
                             std::uint64_t length) {
    const FileSystem& file_system = *temporary.file_system;
    auto received = receive_body_into_file(file_system, body, temporary.file.get(), 0, length);
    if (!received) return storage_failure(received.error());
    if (received->reception != Reception::Whole)
        return storage_failure(StorageError::invalid("Upload payload is incomplete."));
    if (auto synced = file_system.sync_data(temporary.file.get()); !synced)
        return io_failure(synced.error());
    return {};
}

// The received bytes become the data file and get their record; quota is checked again, as the
// store may have filled while they arrived. A record that cannot be written takes the data file
// with it, and itself when the failure came after it was in place: a mover never told of the file
// finds nothing of it.
StorageStatus place_received_file(const PayloadStore& store, const StorageId& id,
                                  std::uint64_t length, const MovedFile& file,
                                  const std::filesystem::path& temporary) {
    if (auto admitted = check_admission(store, length); !admitted) return admitted;
    if (auto renamed = store.file_system->rename(temporary, store.data_path(id)); !renamed)
        return io_failure(renamed.error());
    const UploadRecord record{
        .complete = true,
        .created_at = file.created_at,
        .id = id.text(),
        .length = length,
        .metadata = file.metadata,
        .offset = length,
        .updated_at = store.clock->now_millis(),
        .created_by = file.owner,
        .public_reservation_id = std::nullopt,
    };
    auto written =
        write_atomically(*store.file_system, store.record_path(id), json::record_text(record));
    if (!written) (void)remove_upload_files(store, id);
    return written;
}

template <class Exported>
std::optional<Exported> read_export(const json::Document& value) {
    auto exported = json::Decoder<Exported>::decode(value, value.root());
    if (!exported) return std::nullopt;
    return std::move(*exported);
}

std::unexpected<StorageError> exported_shape_invalid() {
    return storage_failure(StorageError::invalid("Storage metadata is invalid."));
}

std::unexpected<StorageError> storage_key_invalid() {
    return storage_failure(StorageError::invalid("Storage key is invalid."));
}

struct MessageIds {
    StorageId space;
    StorageId room;
    StorageId message;
};

// A room message's key as three storage ids, or nothing.
std::optional<MessageIds> message_ids(std::string_view key) {
    const auto parts = split_message_key(key);
    if (!parts) return std::nullopt;
    auto space = StorageId::parse(parts->space_id);
    auto room = StorageId::parse(parts->room_id);
    auto message = StorageId::parse(parts->message_id);
    if (!space || !room || !message) return std::nullopt;
    return MessageIds{std::move(*space), std::move(*room), std::move(*message)};
}

}  // namespace

StorageStatus put_moved_file(const StoreLock& lock, std::string_view id, std::uint64_t length,
                             const MovedFile& file, ByteSource& body) {
    const auto storage_id = StorageId::parse(id);
    if (!storage_id || file.metadata.size() > kMaxUploadMetadataBytes ||
        file.metadata.find_first_of("\r\n") != std::string::npos || file.created_at < 0)
        return storage_failure(StorageError::invalid("Upload metadata is invalid."));

    auto claimed = claim_receive(lock, *storage_id, length, file);
    if (!claimed) return storage_failure(claimed.error());
    if (!*claimed) return {};
    const ClaimedTemporary& temporary = **claimed;
    // Until the temporary's file is closed its lock keeps any other receive from its name, so it is
    // still this receive's to remove, with or without the node state lock.
    if (auto filled = fill_temporary(body, temporary, length); !filled) {
        (void)temporary.file_system->remove(temporary.path);
        return filled;
    }
    return lock.change([&](const PayloadStore& store) -> StorageStatus {
        auto placed = place_received_file(store, *storage_id, length, file, temporary.path);
        if (!placed) (void)temporary.file_system->remove(temporary.path);
        return placed;
    });
}

StorageStatus import_storage_item(const PayloadStore& store, std::string_view kind,
                                  std::string_view key, const json::Document& value) {
    const auto parsed = parse_item_kind(kind);
    if (!parsed) return storage_failure(StorageError::invalid("Storage item not found."));
    switch (*parsed) {
        case ItemKind::Post: {
            auto exported = read_export<ExportedPost>(value);
            if (!exported) return exported_shape_invalid();
            if (key != exported->post.id) return storage_key_invalid();
            return import_post(store, exported->post);
        }
        case ItemKind::Envelope: {
            auto exported = read_export<ExportedEnvelope>(value);
            if (!exported) return exported_shape_invalid();
            if (key != exported->envelope.id) return storage_key_invalid();
            return import_envelope(store, exported->envelope);
        }
        case ItemKind::Message: {
            auto exported = read_export<ExportedMessage>(value);
            if (!exported) return exported_shape_invalid();
            if (key != message_key(exported->space_id, exported->room_id, exported->message.id))
                return storage_key_invalid();
            return import_room_message(store, exported->space_id, exported->room_id,
                                       exported->message);
        }
        case ItemKind::File:
            break;  // files arrive with PUT
    }
    return storage_failure(StorageError::invalid("Storage item not found."));
}

StorageStatus remove_moved_item(const PayloadStore& store, std::string_view kind,
                                std::string_view key) {
    const auto parsed = parse_item_kind(kind);
    if (!parsed) return storage_failure(StorageError::invalid("Storage item not found."));
    switch (*parsed) {
        case ItemKind::File: {
            auto removed = terminate_upload(store, key, "", true);
            if (!removed && removed.error().kind() != StorageErrorKind::NotFound)
                return storage_failure(removed.error());
            return {};
        }
        case ItemKind::Post: {
            auto removed = delete_post(store, key, "", true);
            if (!removed) return storage_failure(removed.error());
            return {};
        }
        case ItemKind::Envelope: {
            auto removed = delete_envelope_by_id(store, key);
            if (!removed) return storage_failure(removed.error());
            return {};
        }
        case ItemKind::Message: {
            // The file goes whatever it holds: one that does not parse as a message has moved no
            // less, and would otherwise stay counted with nothing listing it.
            const auto ids = message_ids(key);
            if (!ids) return storage_key_invalid();
            return remove_room_message_file(store, ids->space, ids->room, ids->message);
        }
    }
    return storage_failure(StorageError::invalid("Storage item not found."));
}

}  // namespace vesk
