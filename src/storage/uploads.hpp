#pragma once

// The tus uploads of a store: a record in "records" and the bytes in "files", both named by the
// upload id. Callers hold the node state lock as the server requires, except around an append,
// which takes that lock itself only for its short steps (see `StoreLock`). An append also holds
// an exclusive lock on the upload's data file from before it looks at the record for the last
// time until it has committed, so two appends of one upload never interleave; removals do not
// wait for that lock, and an append whose upload was removed meanwhile commits nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_source.hpp"
#include "storage/payload_store.hpp"
#include "storage/storage_error.hpp"
#include "storage/store_lock.hpp"
#include "storage/upload_record.hpp"
#include "storage/upload_writers.hpp"

namespace vesk {

inline constexpr std::size_t kMaxUploadMetadataBytes = 8192;
inline constexpr std::int64_t kStaleUploadAgeMillis = 86'400'000;

// Absent when the id is not a storage id or no regular file holds its record; a record that
// cannot be read or parsed is `Io`.
StorageLookup<UploadRecord> load_upload(const PayloadStore& store, std::string_view id);

// What a download needs to know of a completed upload; the record carries the metadata.
struct CompletedUpload {
    UploadRecord record;
    std::filesystem::path data_path;
    std::uint64_t size = 0;  // of the data file
};

// Like `load_upload`, but also absent unless the upload is complete and its data file exists.
StorageLookup<CompletedUpload> completed_upload(const PayloadStore& store, std::string_view id);

// The public reservation a creation is charged to, with its byte limit.
struct UploadReservation {
    std::string id;
    std::uint64_t limit_bytes = 0;
};

// Creates an upload of `length` bytes: metadata over `kMaxUploadMetadataBytes` or holding a line
// break is `Invalid`. Under `look` it copies what it needs of the store; without the lock it writes
// and flushes the new record beside the records; under `change` it checks the reservation and the
// quota (`Full`), makes the empty data file and renames the record into place; once the lock is
// let go it flushes the records folder. Only the checks and the renames wait for the node state
// lock, never the disk's journal. A failure leaves neither file.
StorageResult<UploadRecord> create_upload(const StoreLock& lock, std::uint64_t length,
                                          std::string_view metadata, std::string_view creator,
                                          const std::optional<UploadReservation>& reservation);

// What an append did: the record as committed, and whether a newer append of the same upload
// stopped it before the whole chunk had arrived (the bytes it had are committed all the same).
struct AppendOutcome {
    UploadRecord record;
    bool interrupted = false;
};

// Appends one chunk of `chunk_length` bytes from `body` at `offset`:
// 1. under `look`: the upload exists, the caller may write it and the chunk fits at the record's
//    offset (`NotFound`, `Forbidden`, `OffsetMismatch`, before any byte is read);
// 2. registers with `writers` (asking an earlier append of the upload to stop) and waits for the
//    upload's own lock, without the node state lock;
// 3. under `look` again: the same checks, since the upload may have moved on or gone meanwhile;
// 4. without the node state lock: cuts the data file back to the record's offset (bytes of an
//    earlier, unfinished chunk were never acknowledged), receives the body into it and flushes it,
//    then writes and flushes the record that follows, its offset the old one plus the bytes
//    written;
// 5. under `change`: the record must still be the one checked in step 3 (a removal meanwhile wins:
//    `NotFound`, nothing is written); the new record is renamed into place, and its folder
//    flushed once the lock is let go.
// A body that ends early or fails to arrive is `Invalid` "Upload chunk is incomplete." and leaves
// the record as it was; an append stopped by a newer one commits what it has and reports
// `interrupted`. `wake` is what the newer one calls to stop this one (see `UploadWriters`).
StorageResult<AppendOutcome> append_upload_chunk(const StoreLock& lock, UploadWriters& writers,
                                                 std::string_view id, std::uint64_t offset,
                                                 std::uint64_t chunk_length, ByteSource& body,
                                                 std::function<void()> wake,
                                                 std::string_view caller, bool caller_is_owner);

// The one way an upload's files are removed: the record first, then the data file, each counting
// as removed when already gone. A process that ends between the two steps leaves a data file
// without a record, which is invisible and swept by age, never a record that vouches for bytes
// that are gone.
StorageStatus remove_upload_files(const PayloadStore& store, const StorageId& id);

// Removes the upload's record and then its data file; returns the reservation id it was created
// under. Every removal of an upload, one by one, goes through here.
StorageResult<std::optional<std::string>> terminate_upload(const PayloadStore& store,
                                                           std::string_view id,
                                                           std::string_view caller,
                                                           bool caller_is_owner);

struct SweepReport {
    std::vector<std::string> released_reservation_ids;
    std::uint64_t freed_bytes = 0;
    std::uint64_t removed_uploads = 0;
};

// Removes the uploads not written for `max_age_millis` that nobody will finish (incomplete ones,
// and ones whose data file is gone), and the leftovers of unfinished writes that are as old
// (leftovers.hpp), judged by the store's clock. The records are read without the node state lock;
// each removal looks at its upload again under it, in short batches, so an upload written or
// removed meanwhile is left as it is.
StorageResult<SweepReport> sweep_stale_uploads(const StoreLock& lock, std::int64_t max_age_millis);

}  // namespace vesk
