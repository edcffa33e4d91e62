#pragma once

// The tus uploads of a store: a record in "records" and the bytes in "files", both named by the
// upload id. Callers hold the node state lock as the server requires; in addition every change
// of one upload takes an exclusive lock on its data file, so that two writers of the same upload
// can never leave the record claiming bytes the data file does not hold.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_source.hpp"
#include "storage/payload_store.hpp"
#include "storage/storage_error.hpp"
#include "storage/upload_record.hpp"

namespace vesk {

inline constexpr std::size_t kUploadMetadataLimit = 8192;
inline constexpr std::size_t kUploadBufferSize = 65536;
inline constexpr std::int64_t kStaleUploadAgeMillis = 86'400'000;

// Absent when the id is not a storage id or no regular file holds its record; a record that
// cannot be read or parsed is `Io`.
StorageResult<std::optional<UploadRecord>> load_upload(const PayloadStore& store,
                                                       std::string_view id);

// What a download needs to know of a completed upload; the record carries the metadata.
struct CompletedUpload {
    UploadRecord record;
    std::filesystem::path data_path;
    std::uint64_t size = 0;  // of the data file
};

// Like `load_upload`, but also absent unless the upload is complete and its data file exists.
StorageResult<std::optional<CompletedUpload>> completed_upload(const PayloadStore& store,
                                                               std::string_view id);

// The public reservation a creation is charged to, with its byte limit.
struct UploadReservation {
    std::string id;
    std::uint64_t limit_bytes = 0;
};

StorageResult<UploadRecord> create_upload(const PayloadStore& store, std::uint64_t length,
                                          std::string_view metadata, std::string_view creator,
                                          const std::optional<UploadReservation>& reservation);

// Streams exactly `chunk_length` bytes from `body` into the data file at `offset` and returns
// the updated record. A body that ends early is `Invalid` "Upload chunk is incomplete." and
// leaves the record as it was.
StorageResult<UploadRecord> append_upload_chunk(const PayloadStore& store, std::string_view id,
                                                std::uint64_t offset, std::uint64_t chunk_length,
                                                ByteSource& body, std::string_view caller,
                                                bool caller_is_owner);

// Copies exactly `length` bytes from `body` into `fd` at `position` through one buffer of at most
// `kUploadBufferSize` bytes. A body that ends early is `Invalid` with `incomplete_text`.
StorageStatus copy_body_to_file(ByteSource& body, int fd, std::uint64_t position,
                                std::uint64_t length, std::string_view incomplete_text);

// Removes the upload's data file and record; returns the reservation id it was created under.
StorageResult<std::optional<std::string>> terminate_upload(const PayloadStore& store,
                                                           std::string_view id,
                                                           std::string_view caller,
                                                           bool caller_is_owner);

struct SweepReport {
    std::vector<std::string> released_reservation_ids;
    std::uint64_t freed_bytes = 0;
    std::uint64_t removed_uploads = 0;
};

// Removes incomplete uploads not written for `max_age_millis`, and data files without a record
// and temporaries of received files left by an ended process that are as old, judged by the
// store's clock.
StorageResult<SweepReport> sweep_stale_uploads(const PayloadStore& store, std::int64_t max_age_millis);

}  // namespace vesk
