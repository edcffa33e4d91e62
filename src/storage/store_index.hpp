#pragma once

// The usage figures of one store, kept between requests in folders that are brought up to date on
// every use (watched_folder.hpp), so that each figure equals what a walk of the store gives at
// that moment while costing only the changes since the last use. Upload records are read again
// only when their file changed, and only when a figure that needs their content is asked for.
// A tree that holds a link to a directory is measured by the walk itself: a linked directory may
// lie anywhere and change unseen.
//
// Safe to use from several threads; callers that hold the node state lock take this one after it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.hpp"
#include "storage/storage_error.hpp"
#include "storage/watched_folder.hpp"

namespace vesk {

// Each figure as its own accessor would give it, failure included.
struct StoreFigures {
    StorageResult<std::uint64_t> stored_size;
    StorageResult<std::uint64_t> upload_record_count;
};

class StoreIndex {
  public:
    explicit StoreIndex(std::filesystem::path root,
                        FolderWatcher::Mode mode = FolderWatcher::Mode::Notified);
    StoreIndex(const StoreIndex&) = delete;
    StoreIndex& operator=(const StoreIndex&) = delete;

    // `stored_size` of the store root (file_tree.hpp).
    StorageResult<std::uint64_t> stored_size(const Clock& clock);
    // `admission_usage` of the store (payload_store.hpp).
    StorageResult<std::uint64_t> admission_usage(const Clock& clock);
    // The number of upload records `list_upload_records` would return.
    StorageResult<std::uint64_t> upload_record_count(const Clock& clock);
    // `stored_size` and `upload_record_count` as of one moment, for one lock and one look at the
    // tree: what the status answer gives of the store.
    StoreFigures figures(const Clock& clock);
    // The declared lengths of the upload records charged to a public reservation, summed.
    StorageResult<std::uint64_t> reserved_bytes(std::string_view reservation_id,
                                                const Clock& clock);

  private:
    struct RecordSummary {
        std::string id;
        std::uint64_t length = 0;
        std::optional<std::string> reservation_id;
    };
    using Ancestors = std::vector<std::pair<dev_t, ino_t>>;

    using Use = FolderWatcher::Use;

    WatchedFolder& folder_for(const std::filesystem::path& path);
    StorageResult<std::uint64_t> measure_store(const Use& use, const Clock& clock);
    StorageResult<std::uint64_t> measure(const std::filesystem::path& path, const Use& use,
                                         const Clock& clock);
    StorageResult<ByteTotal> measure_folder(const std::filesystem::path& path,
                                            const EntryStat& current, const Use& use,
                                            const Clock& clock, Ancestors& ancestors);
    StorageStatus refresh_records(const Use& use, const Clock& clock);
    StorageStatus refresh_required(WatchedFolder& folder, const Use& use, const Clock& clock);

    void data_file_changed(const std::string& name, const EntryStat* now);
    void forget_record(const std::string& name);
    void add_record(const std::string& name, RecordSummary summary);
    void record_id_counted(const std::string& id, int step);

    std::mutex mutex_;
    const std::filesystem::path root_;
    const std::filesystem::path records_path_;
    const std::filesystem::path files_path_;
    FolderWatcher watcher_;
    std::unordered_map<std::string, std::unique_ptr<WatchedFolder>> folders_;
    std::unordered_set<std::string> visited_;  // folders met by the current measure
    bool linked_directory_ = false;            // the current measure met a link to a directory

    // Upload records, by file name; names whose file changed since it was last read.
    std::unordered_set<std::string> unread_records_;
    std::unordered_map<std::string, RecordSummary> records_;
    ByteTotal record_lengths_ = 0;
    std::unordered_map<std::string, std::size_t> record_ids_;  // records naming each id
    // What the records charged to one reservation declare. An entry lives as long as a record
    // names the reservation, whatever the bytes: empty uploads charge nothing.
    struct Reservation {
        ByteTotal bytes = 0;
        std::size_t records = 0;
    };
    std::unordered_map<std::string, Reservation> reserved_;
    // Data files in "files", by stem, with their size (links followed), and the sizes of those
    // that no record names.
    std::unordered_map<std::string, std::uint64_t> data_sizes_;
    ByteTotal unrecorded_data_ = 0;
};

}  // namespace vesk
