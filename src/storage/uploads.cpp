#include "storage/uploads.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "platform/os_error.hpp"
#include "storage/body_reception.hpp"
#include "storage/directory.hpp"
#include "storage/file_tree.hpp"
#include "storage/storage_id.hpp"

namespace vesk {

namespace {

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

StorageResult<std::optional<UploadRecord>> load_record(const PayloadStore& store,
                                                       const StorageId& id) {
    const std::filesystem::path path = store.record_path(id);
    if (!regular_file_size(path)) return std::nullopt;
    std::string content;
    if (auto read = read_file_at(AT_FDCWD, path.c_str(), content); !read)
        return storage_failure(StorageError::io(read.error()));
    auto record = upload_record_from_json(content);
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

// Waits for exclusive use of one upload. The lock lives on the open data file, so it is released
// however the holder ends; a data file removed meanwhile is detected by reloading the record.
StorageStatus lock_exclusively(const UniqueFd& file) {
    while (::flock(file.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return io_failure_from_errno();
    }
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

StorageStatus remove_if_present(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_failure_from_errno();
    return {};
}

StorageStatus remove_upload_files(const PayloadStore& store, const StorageId& id) {
    if (auto removed = remove_if_present(store.data_path(id)); !removed) return removed;
    return remove_if_present(store.record_path(id));
}

StorageStatus write_record(const PayloadStore& store, const StorageId& id,
                           const UploadRecord& record) {
    return write_atomically(store.record_path(id), upload_record_to_json(record));
}

// Cuts the data file back to `offset` when it holds more: bytes of a chunk that never completed.
StorageStatus cut_back_to(int fd, std::uint64_t offset) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return io_failure_from_errno();
    if (static_cast<std::uint64_t>(info.st_size) > offset &&
        ::ftruncate(fd, static_cast<off_t>(offset)) != 0)
        return io_failure_from_errno();
    return {};
}

std::int64_t cutoff_before(std::int64_t now, std::int64_t age) {
    std::int64_t cutoff = 0;
    if (__builtin_sub_overflow(now, age, &cutoff))
        return age > 0 ? std::numeric_limits<std::int64_t>::min()
                       : std::numeric_limits<std::int64_t>::max();
    return cutoff;
}

bool is_stale(const UploadRecord& record, std::int64_t cutoff) {
    return !record.complete && record.updated_at <= cutoff;
}

// Removes one stale upload, unless an append is writing it or refreshed it meanwhile.
StorageStatus sweep_upload(const PayloadStore& store, const UploadRecord& seen, std::int64_t cutoff,
                           SweepReport& report) {
    const auto id = StorageId::parse(seen.id);
    if (!id) return {};  // a record naming something other than an upload is left alone
    // An append holding the upload's lock is writing it right now, so it is not idle.
    auto busy = append_under_way(store.data_path(*id));
    if (!busy) return storage_failure(busy.error());
    if (*busy) return {};
    auto current = load_record(store, *id);
    if (!current || !*current || !is_stale(**current, cutoff)) return {};
    const UploadRecord& record = **current;
    const std::uint64_t size = regular_file_size(store.data_path(*id)).value_or(0);
    if (record.public_reservation_id)
        report.released_reservation_ids.push_back(*record.public_reservation_id);
    if (auto removed = remove_upload_files(store, *id); !removed) return removed;
    report.freed_bytes = saturating_add(report.freed_bytes, size);
    ++report.removed_uploads;
    return {};
}

StorageStatus sweep_orphans(const PayloadStore& store,
                            const std::unordered_set<std::string>& record_ids, std::int64_t cutoff,
                            SweepReport& report) {
    auto files = DirectoryStream::open(store.files_directory());
    if (!files) return {};
    const std::int64_t file_cutoff = std::max<std::int64_t>(cutoff, 0);
    for (;;) {
        auto entry = files->next();
        if (!entry || *entry == nullptr) break;
        const char* name = (*entry)->d_name;
        const FileNameParts parts = split_file_name(name);
        const bool unrecorded_data =
            parts.extension == "data" && !record_ids.contains(std::string(parts.stem));
        if (!unrecorded_data && !is_move_temporary_name(name)) continue;
        struct stat info {};
        if (::fstatat(files->fd(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (info.st_mtim.tv_sec < 0) continue;
        std::int64_t modified = 0;
        if (__builtin_mul_overflow(static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                   std::int64_t{1000}, &modified))
            continue;
        modified += info.st_mtim.tv_nsec / 1'000'000;
        if (modified > file_cutoff) continue;
        if (::unlinkat(files->fd(), name, 0) != 0 && errno != ENOENT)
            return io_failure_from_errno();
        report.freed_bytes =
            saturating_add(report.freed_bytes, static_cast<std::uint64_t>(info.st_size));
    }
    return {};
}

}  // namespace

StorageResult<std::optional<UploadRecord>> load_upload(const PayloadStore& store,
                                                       std::string_view id) {
    const auto storage_id = StorageId::parse(id);
    if (!storage_id) return std::nullopt;
    return load_record(store, *storage_id);
}

StorageResult<std::optional<CompletedUpload>> completed_upload(const PayloadStore& store,
                                                               std::string_view id) {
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

StorageResult<UploadRecord> create_upload(const PayloadStore& store, std::uint64_t length,
                                          std::string_view metadata, std::string_view creator,
                                          const std::optional<UploadReservation>& reservation) {
    if (metadata.size() > kUploadMetadataLimit ||
        metadata.find_first_of("\r\n") != std::string_view::npos)
        return storage_failure(StorageError::invalid("Upload metadata is invalid."));

    if (reservation) {
        auto reserved = reserved_upload_bytes(store, reservation->id);
        if (!reserved) return storage_failure(reserved.error());
        if (saturating_add(*reserved, length) > reservation->limit_bytes)
            return storage_failure(StorageError::full());
    }
    if (auto admitted = check_admission(store, length); !admitted)
        return storage_failure(admitted.error());

    const std::int64_t now = store.clock->now_millis();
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

    UniqueFd data(
        ::open(store.data_path(*id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!data || !data.close())
        return storage_failure(StorageError::invalid("Upload could not be created."));
    if (auto written = write_record(store, *id, record); !written)
        return storage_failure(written.error());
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
    if (auto first_look = lock.look([&](const PayloadStore& store) -> StorageStatus {
            if (auto checked = check(store); !checked) return storage_failure(checked.error());
            data_path = store.data_path(*storage_id).string();
            data.reset(::open(data_path.c_str(), O_WRONLY | O_CLOEXEC));
            if (!data) return io_failure_from_errno();
            return {};
        });
        !first_look)
        return storage_failure(first_look.error());

    const UploadWriters::Turn turn = writers.enter(data_path, std::move(wake));
    if (auto locked = lock_exclusively(data); !locked) return storage_failure(locked.error());
    if (auto second_look = lock.look([&](const PayloadStore& store) -> StorageStatus {
            auto checked = check(store);
            if (!checked) return storage_failure(checked.error());
            return {};
        });
        !second_look)
        return storage_failure(second_look.error());

    if (auto cut = cut_back_to(data.get(), offset); !cut) return storage_failure(cut.error());
    auto received = receive_body_into_file(body, data.get(), offset, chunk_length,
                                           [&turn] { return turn.stop_requested(); });
    if (!received) return storage_failure(received.error());
    if (received->reception == Reception::Incomplete)
        return storage_failure(StorageError::invalid("Upload chunk is incomplete."));
    // The record is flushed to stable storage, so the bytes it vouches for must be there first.
    if (::fdatasync(data.get()) != 0) return io_failure_from_errno();

    UploadRecord record;
    if (auto committed = lock.change([&](const PayloadStore& store) -> StorageStatus {
            auto current = load_record(store, *storage_id);
            if (!current) return storage_failure(current.error());
            if (!*current) return storage_failure(StorageError::not_found());
            if ((*current)->offset != offset)
                return storage_failure(StorageError::offset_mismatch((*current)->offset));
            record = std::move(**current);
            record.offset = offset + received->written;
            record.complete = record.offset >= record.length;
            record.updated_at = store.clock->now_millis();
            return write_record(store, *storage_id, record);
        });
        !committed)
        return storage_failure(committed.error());
    return AppendOutcome{std::move(record), received->reception == Reception::Stopped};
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

StorageResult<SweepReport> sweep_stale_uploads(const PayloadStore& store,
                                               std::int64_t max_age_millis) {
    const std::int64_t now = store.clock->now_millis();
    const std::int64_t cutoff = cutoff_before(now, max_age_millis);
    auto records = list_upload_records(store);
    if (!records) return storage_failure(records.error());
    std::unordered_set<std::string> record_ids;
    for (const UploadRecord& record : *records) record_ids.insert(record.id);

    SweepReport report;
    for (const UploadRecord& record : *records) {
        if (!is_stale(record, cutoff)) continue;
        if (auto swept = sweep_upload(store, record, cutoff, report); !swept)
            return storage_failure(swept.error());
    }
    if (auto swept = sweep_orphans(store, record_ids, cutoff, report); !swept)
        return storage_failure(swept.error());
    return report;
}

}  // namespace vesk
