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
#include "storage/entry_name.hpp"
#include "storage/name_table.hpp"
#include "storage/remembered_entries.hpp"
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
    // With a `saved_at` path, what the index knew of the upload records is saved there (see
    // `save`) and taken back by the first use after a restart, which then reads again only the
    // records whose file changed in between (remembered_records.hpp). The file must lie outside
    // the store: it is no part of any figure.
    explicit StoreIndex(std::filesystem::path root,
                        FolderWatcher::Mode mode = FolderWatcher::Mode::Notified,
                        std::filesystem::path saved_at = {});
    // Saves, as a stopping node must (see `save`).
    ~StoreIndex();
    StoreIndex(const StoreIndex&) = delete;
    StoreIndex& operator=(const StoreIndex&) = delete;

    // Brings the records up to date and, when the file would tell the next start more than the
    // one in place (records changed, or records not vouched for may have settled), replaces the
    // file at `saved_at` with what the index knows of them. Nothing for an index that never read
    // the records. A failure costs only time: the next start reads what the file does not vouch
    // for.
    StorageStatus save(const Clock& clock);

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

    // Brings every figure up to date in one use, for a caller about to take a lock that others
    // wait for: what changed since the last use is taken in without that lock (the whole store at
    // the first use after a start, every entry again after lost notifications), and the uses
    // made under it find little left to do.
    void refresh(const Clock& clock);

  private:
    // What a figure needs of an upload record, but for its id: the node names a record file by
    // its record's id ("<id>.json"), so the id is kept apart only for a record that says
    // otherwise (see `ids_unlike_names_`). Packed, as a table's value (name_table.hpp).
    struct [[gnu::packed]] RecordSummary {
        std::uint64_t length = 0;
        // The key of the record's entry in `reserved_`, which lives while a record names it: one
        // copy of the id however many uploads share the reservation.
        const std::string* reservation_id = nullptr;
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
    // Refreshes the records folder and reads the records whose file changed.
    StorageStatus refresh_records(const Use& use, const Clock& clock);
    // Reads the records whose file changed, right after a refresh of their folder.
    void read_changed_records();
    StorageStatus refresh_required(WatchedFolder& folder, const Use& use, const Clock& clock);

    void data_file_changed(const std::string& name, const EntryStat* before, const EntryStat* now);
    // The size a data file counts with: its own for a plain file, what the name leads to for
    // anything else; nothing for an upload without one, or one whose link leads nowhere.
    std::optional<std::uint64_t> data_size(const EntryName& id) const;
    void forget_record(const std::string& name);
    void add_record(const std::string& name, EntryName id, std::uint64_t length,
                    std::optional<std::string_view> reservation_id);
    // Takes what the file at `saved_at_` says of the records folder, as the folder is made.
    void take_saved(WatchedFolder& records);
    // The id of the record kept from the file `name`.
    EntryName record_id(const EntryName& name) const;
    // Whether a record names `id`, which takes the upload's data file out of the unrecorded.
    bool is_recorded(const EntryName& id) const;
    void recording_changed(const EntryName& id, bool was_recorded);

    std::mutex mutex_;
    const std::filesystem::path root_;
    const std::filesystem::path records_path_;
    const std::filesystem::path files_path_;
    const std::filesystem::path saved_at_;
    RememberedState remembered_;  // what the file at `saved_at_` vouches for
    FolderWatcher watcher_;
    std::unordered_map<std::string, std::unique_ptr<WatchedFolder>> folders_;
    std::unordered_set<std::string> visited_;  // folders met by the current measure
    bool linked_directory_ = false;            // the current measure met a link to a directory

    // Upload records, by file name; names whose file changed since it was last read.
    NameSet unread_records_;
    NameTable<RecordSummary> records_;
    ByteTotal record_lengths_ = 0;
    // The ids of the records whose file is not named after them, by file name, and how many of
    // those records name each such id.
    NameTable<EntryName> ids_unlike_names_;
    NameTable<std::size_t> unlike_ids_;
    // What the records charged to one reservation declare. An entry lives as long as a record
    // names the reservation, whatever the bytes: empty uploads charge nothing.
    struct Reservation {
        ByteTotal bytes = 0;
        std::size_t records = 0;
    };
    std::unordered_map<std::string, Reservation> reserved_;
    // The sizes of the data files in "files" that are not plain files, by stem (links followed);
    // a plain file's size is the one its folder keeps. And the sizes of those that no record
    // names.
    NameTable<std::uint64_t> other_data_sizes_;
    ByteTotal unrecorded_data_ = 0;
};

}  // namespace vesk
