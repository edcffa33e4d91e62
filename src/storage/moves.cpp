#include "storage/moves.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "storage/body_reception.hpp"
#include "storage/envelopes.hpp"
#include "storage/file_tree.hpp"
#include "storage/items.hpp"
#include "storage/posts.hpp"
#include "storage/space_messages.hpp"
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

// Refuses an id already taken, unless it holds exactly this file (true: nothing to do).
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
    if (anything_at(store.record_path(id)) || anything_at(store.data_path(id)))
        return storage_failure(StorageError::already_exists());
    return false;
}

// The write lock is held, so no other receive is writing this temporary: one that exists was left
// by a process that ended mid-receive, and would otherwise block this id for good.
StorageStatus remove_leftover(const std::filesystem::path& temporary) {
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return io_failure_from_errno();
    return {};
}

StorageStatus receive_into(const PayloadStore& store, const StorageId& id, std::uint64_t length,
                           const MovedFile& file, ByteSource& body, UniqueFd temporary) {
    const std::filesystem::path temporary_path = store.move_temporary_path(id);
    auto received = receive_body_into_file(body, temporary.get(), 0, length);
    if (!received) return storage_failure(received.error());
    if (received->reception != Reception::Whole)
        return storage_failure(StorageError::invalid("Upload payload is incomplete."));
    if (::fdatasync(temporary.get()) != 0) return io_failure_from_errno();
    if (!temporary.close()) return io_failure_from_errno();
    if (::rename(temporary_path.c_str(), store.data_path(id).c_str()) != 0)
        return io_failure_from_errno();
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
    return write_atomically(store.record_path(id), upload_record_to_json(record));
}

// The shapes a source exports items in, read with the same strictness as their stored forms.
struct ExportedPost {
    Post post;

    static constexpr std::string_view type_name = "ExportedPost";
    static ExportedPost read(json::ObjectReader& reader) {
        return ExportedPost{reader.required<Post>("post")};
    }
};

struct ExportedEnvelope {
    Envelope envelope;

    static constexpr std::string_view type_name = "ExportedEnvelope";
    static ExportedEnvelope read(json::ObjectReader& reader) {
        return ExportedEnvelope{reader.required<Envelope>("envelope")};
    }
};

struct ExportedMessage {
    KestaMessage message;
    std::string room_id;
    std::string space_id;

    static constexpr std::string_view type_name = "ExportedMessage";
    static ExportedMessage read(json::ObjectReader& reader) {
        ExportedMessage exported;
        exported.message = reader.required<KestaMessage>("message");
        exported.room_id = reader.required<std::string>("roomId");
        exported.space_id = reader.required<std::string>("spaceId");
        return exported;
    }
};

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

}  // namespace

StorageStatus put_moved_file(const PayloadStore& store, std::string_view id, std::uint64_t length,
                             const MovedFile& file, ByteSource& body) {
    const auto storage_id = StorageId::parse(id);
    if (!storage_id || file.metadata.size() > kUploadMetadataLimit ||
        file.metadata.find_first_of("\r\n") != std::string::npos || file.created_at < 0)
        return storage_failure(StorageError::invalid("Upload metadata is invalid."));

    auto received = already_received(store, *storage_id, length, file);
    if (!received) return storage_failure(received.error());
    if (*received) return {};
    if (auto admitted = check_admission(store, length); !admitted) return admitted;

    const std::filesystem::path temporary_path = store.move_temporary_path(*storage_id);
    if (auto removed = remove_leftover(temporary_path); !removed) return removed;
    UniqueFd temporary(
        ::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!temporary) return io_failure_from_errno();

    auto stored = receive_into(store, *storage_id, length, file, body, std::move(temporary));
    if (!stored) {
        ::unlink(temporary_path.c_str());
        ::unlink(store.data_path(*storage_id).c_str());
    }
    return stored;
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
            return import_space_message(store, exported->space_id, exported->room_id,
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
            const auto parts = split_message_key(key);
            if (!parts) return storage_key_invalid();
            auto removed = delete_space_message(store, parts->space_id, parts->room_id,
                                                parts->message_id, "", true);
            if (!removed) return storage_failure(removed.error());
            return {};
        }
    }
    return storage_failure(StorageError::invalid("Storage item not found."));
}

}  // namespace vesk
