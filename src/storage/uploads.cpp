#include "storage/uploads.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <unordered_set>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "storage/body_reception.hpp"
#include "storage/file_tree.hpp"
#include "storage/leftovers.hpp"
#include "storage/storage_id.hpp"

namespace vesk {

namespace {

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

StorageLookup<UploadRecord> load_record(const PayloadStore& store, const StorageId& id) {
    const std::filesystem::path path = store.record_path(id);
    if (!regular_file_size(path)) return std::nullopt;
    const auto content = read_file_at(AT_FDCWD, path.c_str());
    if (!content) return storage_failure(content.error());
    auto record = json::read<UploadRecord>(*content);
    if (!record) return storage_failure(StorageError::io(record.error()));
    return std::optional<UploadRecord>(std::move(*record));
}

StorageStatus check_creator(const UploadRecord& record, std::string_view caller,
                            bool caller_is_owner) {
    if (caller_is_owner || (record.created_by && *record.created_by == caller)) return {};
    return storage_failure(StorageError::forbidden());
}

StorageStatus check_chunk_fits(const UploadRecord& record, std::uint64_t offset,
                               std::uint64_t chunk_length) {
    if (record.complete || offset != record.offset ||
        chunk_length > saturating_sub(record.length, record.offset))
        return storage_failure(StorageError::offset_mismatch(record.offset));
    return {};
}

// Whether an append holds the upload's lock right now; never waits, since the caller holds the
// node state lock and an append may hold the upload's lock for as long as its client takes.
StorageResult<bool> append_under_way(const std::filesystem::path& data_path) {
    UniqueFd file(::open(data_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return false;
        return io_failure_from_errno();
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return false;
    if (errno == EWOULDBLOCK) return true;
    return io_failure_from_errno();
}

StorageStatus write_record(const PayloadStore& store, const StorageId& id,
                           const UploadRecord& record) {
    return write_atomically(*store.file_system, store.record_path(id), json::record_text(record));
}

// Puts a record staged without the lock in place. A clearing that set the records folder aside
// meanwhile took the temporary with it: the record is then written into the folder now in place.
StorageStatus place_record(const PayloadStore& store, StagedReplacement& staged,
                           const StorageId& id, const UploadRecord& record) {
    auto placed = staged.put_in_place();
    if (placed) return {};
    if (placed.error().number != ENOENT) return io_failure(placed.error());
    return write_record(store, id, record);
}

// Whether the store takes an upload of `length` bytes, charged to `reservation` if any.
StorageStatus admit_upload(const PayloadStore& store, std::uint64_t length,
                           const std::optional<UploadReservation>& reservation) {
    if (reservation) {
        auto reserved = reserved_upload_bytes(store, reservation->id);
        if (!reserved) return storage_failure(reserved.error());
        if (saturating_add(*reserved, length) > reservation->limit_bytes)
            return storage_failure(StorageError::full());
    }
    return check_admission(store, length);
}

// Cuts the data file back to `offset` when it holds more: bytes of a chunk that never completed.
StorageStatus cut_back_to(const FileSystem& file_system, int fd, std::uint64_t offset) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return io_failure_from_errno();
    if (static_cast<std::uint64_t>(info.st_size) <= offset) return {};
    if (auto cut = file_system.truncate(fd, offset); !cut) return io_failure(cut.error());
    return {};
}

// Lets go of the bytes a failed append wrote past the offset the upload's record holds now. They
// were never acknowledged, and on a full disk they hold room that every other write needs, so they
// go at once rather than at the upload's next append.
void drop_unrecorded_bytes(const StoreLock& lock, const StorageId& id,
                           const FileSystem& file_system, int fd) {
    (void)lock.look([&](const PayloadStore& store) -> StorageStatus {
        auto current = load_record(store, id);
        if (!current || !*current) return {};
        return cut_back_to(file_system, fd, (*current)->offset);
    });
}

std::int64_t cutoff_before(std::int64_t now, std::int64_t age) {
    std::int64_t cutoff = 0;
    if (__builtin_sub_overflow(now, age, &cutoff))
        return age > 0 ? std::numeric_limits<std::int64_t>::min()
                       : std::numeric_limits<std::int64_t>::max();
    return cutoff;
}

// An upload nobody will finish, not written since the cutoff: one still incomplete, or one whose
// data file is gone, which a removal cut short leaves when its record outlives its data (the
// record now goes first, but a data directory may hold such records from before).
bool is_abandoned(const PayloadStore& store, const StorageId& id, const UploadRecord& record,
                  std::int64_t cutoff) {
    if (record.updated_at > cutoff) return false;
    return !record.complete || !regular_file_size(store.data_path(id));
}

// Removes one abandoned upload, unless an append is writing it or refreshed it meanwhile.
StorageStatus sweep_upload(const PayloadStore& store, const UploadRecord& seen, std::int64_t cutoff,
                           SweepReport& report) {
    const auto id = StorageId::parse(seen.id);
    if (!id) return {};  // a record naming something other than an upload is left alone
    // An append holding the upload's lock is writing it right now, so it is not idle.
    auto busy = append_under_way(store.data_path(*id));
    if (!busy) return storage_failure(busy.error());
    if (*busy) return {};
    auto current = load_record(store, *id);
    if (!current || !*current || !is_abandoned(store, *id, **current, cutoff)) return {};
    const UploadRecord& record = **current;
    const std::uint64_t size = regular_file_size(store.data_path(*id)).value_or(0);
    if (record.public_reservation_id)
        report.released_reservation_ids.push_back(*record.public_reservation_id);
    if (auto removed = remove_upload_files(store, *id); !removed) return removed;
    report.freed_bytes = saturating_add(report.freed_bytes, size);
    ++report.removed_uploads;
    return {};
}

}  // namespace

StorageLookup<UploadRecord> load_upload(const PayloadStore& store, std::string_view id) {
    const auto storage_id = StorageId::parse(id);
    if (!storage_id) return std::nullopt;
    return load_record(store, *storage_id);
}

StorageLookup<CompletedUpload> completed_upload(const PayloadStore& store, std::string_view id) {
    const auto storage_id = StorageId::parse(id);
    if (!storage_id) return std::nullopt;
    auto record = load_record(store, *storage_id);
    if (!record) return storage_failure(record.error());
    if (!*record || !(*record)->complete) return std::nullopt;
    std::filesystem::path data_path = store.data_path(*storage_id);
    const auto size = regular_file_size(data_path);
    if (!size) return std::nullopt;
    return CompletedUpload{std::move(**record), std::move(data_path), *size};
}

StorageResult<UploadRecord> create_upload(const StoreLock& lock, std::uint64_t length,
                                          std::string_view metadata, std::string_view creator,
                                          const std::optional<UploadReservation>& reservation) {
    if (metadata.size() > kMaxUploadMetadataBytes ||
        metadata.find_first_of("\r\n") != std::string_view::npos)
        return storage_failure(StorageError::invalid("Upload metadata is invalid."));
    auto unlocked = current_store(lock);
    if (!unlocked) return storage_failure(unlocked.error());

    const std::int64_t now = unlocked->clock->now_millis();
    const auto id = StorageId::parse(random_uuid());
    UploadRecord record{
        .complete = length == 0,
        .created_at = now,
        .id = id->text(),
        .length = length,
        .metadata = std::string(metadata),
        .offset = 0,
        .updated_at = now,
        .created_by = std::string(creator),
        .public_reservation_id =
            reservation ? std::optional<std::string>(reservation->id) : std::nullopt,
    };
    // Nothing the client sent can make a write fail (the id is new), so a failure is the disk's.
    // It is answered only for an upload the checks admit, as a write made after them would be.
    auto staged = stage_replacement(*unlocked->file_system, unlocked->record_path(*id),
                                    json::record_text(record));
    auto created = lock.change([&](const PayloadStore& store) -> StorageStatus {
        if (auto admitted = admit_upload(store, length, reservation); !admitted) return admitted;
        if (!staged) return storage_failure(staged.error());
        auto data =
            store.file_system->open(store.data_path(*id), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (!data) return io_failure(data.error());
        if (auto closed = data->close(); !closed)
            return storage_failure(StorageError::io(std::move(closed.error())));
        if (auto placed = place_record(store, *staged, *id, record); !placed) {
            (void)remove_upload_files(store, *id);
            return placed;
        }
        return {};
    });
    if (!created) return storage_failure(created.error());
    if (auto durable = staged->make_durable(); !durable) {
        // An upload its client never heard of leaves nothing behind, though its record is in
        // place by now.
        (void)lock.change(
            [&](const PayloadStore& store) { return remove_upload_files(store, *id); });
        return io_failure(durable.error());
    }
    return record;
}

StorageResult<AppendOutcome> append_upload_chunk(const StoreLock& lock, UploadWriters& writers,
                                                 std::string_view id, std::uint64_t offset,
                                                 std::uint64_t chunk_length, ByteSource& body,
                                                 std::function<void()> wake,
                                                 std::string_view caller, bool caller_is_owner) {
    const auto storage_id = StorageId::parse(id);
    if (!storage_id) return storage_failure(StorageError::not_found());
    auto check = [&](const PayloadStore& store) -> StorageResult<UploadRecord> {
        auto loaded = load_record(store, *storage_id);
        if (!loaded) return storage_failure(loaded.error());
        if (!*loaded) return storage_failure(StorageError::not_found());
        if (auto allowed = check_creator(**loaded, caller, caller_is_owner); !allowed)
            return storage_failure(allowed.error());
        if (auto fits = check_chunk_fits(**loaded, offset, chunk_length); !fits)
            return storage_failure(fits.error());
        return std::move(**loaded);
    };

    UniqueFd data;
    std::string data_path;
    std::filesystem::path record_path;
    const FileSystem* file_system = nullptr;
    const Clock* clock = nullptr;
    if (auto first_look = lock.look([&](const PayloadStore& store) -> StorageStatus {
            if (auto checked = check(store); !checked) return storage_failure(checked.error());
            data_path = store.data_path(*storage_id).string();
            record_path = store.record_path(*storage_id);
            file_system = store.file_system;
            clock = store.clock;
            auto opened = file_system->open(data_path, O_WRONLY);
            if (!opened) return io_failure(opened.error());
            data = std::move(*opened);
            return {};
        });
        !first_look)
        return storage_failure(first_look.error());

    const UploadWriters::Turn turn = writers.enter(data_path, std::move(wake));
    // The lock lives on the open data file, so it is released however the holder ends; a data
    // file removed meanwhile is detected by the second look at the record.
    if (auto locked = wait_for_exclusive_lock(data.get()); !locked)
        return storage_failure(StorageError::io(locked.error()));
    UploadRecord checked;
    if (auto second_look = lock.look([&](const PayloadStore& store) -> StorageStatus {
            auto current = check(store);
            if (!current) return storage_failure(current.error());
            checked = std::move(*current);
            return {};
        });
        !second_look)
        return storage_failure(second_look.error());

    if (auto cut = cut_back_to(*file_system, data.get(), offset); !cut)
        return storage_failure(cut.error());
    const auto give_up = [&](StorageError error) {
        drop_unrecorded_bytes(lock, *storage_id, *file_system, data.get());
        return storage_failure(std::move(error));
    };
    auto received = receive_body_into_file(*file_system, body, data.get(), offset, chunk_length,
                                           [&turn] { return turn.stop_requested(); });
    if (!received) return give_up(received.error());
    if (received->reception == Reception::Incomplete)
        return storage_failure(StorageError::invalid("Upload chunk is incomplete."));
    // The record is flushed to stable storage, so the bytes it vouches for must be there first.
    if (auto synced = file_system->sync_data(data.get()); !synced)
        return give_up(StorageError::io(synced.error()));

    UploadRecord record = checked;
    record.offset = offset + received->written;
    record.complete = record.offset >= record.length;
    record.updated_at = clock->now_millis();
    auto staged = stage_replacement(*file_system, record_path, json::record_text(record));
    if (!staged) return give_up(staged.error());
    if (auto committed = lock.change([&](const PayloadStore& store) -> StorageStatus {
            auto current = load_record(store, *storage_id);
            if (!current) return storage_failure(current.error());
            // Only a removal, perhaps followed by a new upload of the same id, changes the record
            // of an upload whose lock this append holds.
            if (!*current || **current != checked) return storage_failure(StorageError::not_found());
            return place_record(store, *staged, *storage_id, record);
        });
        !committed)
        return give_up(committed.error());
    if (auto durable = staged->make_durable(); !durable) return give_up(StorageError::io(durable.error()));
    return AppendOutcome{std::move(record), received->reception == Reception::Stopped};
}

StorageStatus remove_upload_files(const PayloadStore& store, const StorageId& id) {
    if (auto removed = remove_file_if_present(*store.file_system, store.record_path(id)); !removed)
        return removed;
    return remove_file_if_present(*store.file_system, store.data_path(id));
}

StorageResult<std::optional<std::string>> terminate_upload(const PayloadStore& store,
                                                           std::string_view id,
                                                           std::string_view caller,
                                                           bool caller_is_owner) {
    const auto storage_id = StorageId::parse(id);
    if (!storage_id) return storage_failure(StorageError::not_found());
    auto record = load_record(store, *storage_id);
    if (!record) return storage_failure(record.error());
    if (!*record) return storage_failure(StorageError::not_found());
    if (auto allowed = check_creator(**record, caller, caller_is_owner); !allowed)
        return storage_failure(allowed.error());
    // An append under way is not waited for: it finds the record gone when it commits.
    if (auto removed = remove_upload_files(store, *storage_id); !removed)
        return storage_failure(removed.error());
    return std::move((*record)->public_reservation_id);
}

StorageResult<SweepReport> sweep_stale_uploads(const StoreLock& lock, std::int64_t max_age_millis) {
    auto store = current_store(lock);
    if (!store) return storage_failure(store.error());
    const std::int64_t cutoff = cutoff_before(store->clock->now_millis(), max_age_millis);
    auto records = list_upload_records(*store);
    if (!records) return storage_failure(records.error());
    std::unordered_set<std::string> record_ids;
    for (const UploadRecord& record : *records) record_ids.insert(record.id);
    std::erase_if(*records, [&](const UploadRecord& record) { return record.updated_at > cutoff; });

    SweepReport report;
    if (auto swept = change_each(lock, *records,
                                 [&](const PayloadStore& current, const UploadRecord& record) {
                                     return sweep_upload(current, record, cutoff, report);
                                 });
        !swept)
        return storage_failure(swept.error());
    auto freed = sweep_leftovers(lock, record_ids, cutoff);
    if (!freed) return storage_failure(freed.error());
    report.freed_bytes = saturating_add(report.freed_bytes, *freed);
    return report;
}

}  // namespace vesk
