/*
 * Answers how many bytes a store holds, what admission must count and what reservations have taken
 * from running totals, so that unchanged records need not be read again. Methods that begin a use
 * of the watcher take mutex_ first; helpers such as measure_store and add_record count on it being
 * held. Refreshing a folder reports changed entries to the listener made in folder_for: names of
 * changed records wait in unread_records_ until read_changed_records reads them, while data files
 * adjust the totals at once. What the records said is saved to a file and taken back when their
 * folder is first watched.
 */
#include "storage/store_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "platform/os_error.hpp"
#include "storage/file_tree.hpp"
#include "storage/remembered_records.hpp"
#include "storage/storage_id.hpp"
#include "storage/upload_record.hpp"

namespace vesk {

namespace {

// The walks add with saturation; over sizes that are never negative that is the exact sum,
// capped once at the end.
std::uint64_t saturated(ByteTotal total) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return total > kMax ? kMax : static_cast<std::uint64_t>(total);
}

// The extension is what follows the last dot, so "a.json" matches "json" but a file named just
// ".json" does not.
bool has_extension(std::string_view name, std::string_view wanted) {
    const auto extension = split_file_name(name).extension;
    return extension && *extension == wanted;
}

std::unexpected<StorageError> vanished() {
    return storage_failure(StorageError::io(os_error_message(ENOENT)));
}

}  // namespace

// The folder paths are built from root_ because root has been moved from by then. An empty
// saved_at turns off both saving and taking back.
StoreIndex::StoreIndex(std::filesystem::path root, FolderWatcher::Mode mode,
                       std::filesystem::path saved_at)
    : root_(std::move(root)),
      records_path_(root_ / "records"),
      files_path_(root_ / "files"),
      saved_at_(std::move(saved_at)),
      watcher_(mode) {}

// A destructor has no one to report a failure to, so the result is dropped; the saved file is only
// a hint.
StoreIndex::~StoreIndex() {
    (void)save(system_clock());
}

StorageStatus StoreIndex::save(const Clock& clock) {
    std::lock_guard lock(mutex_);
    // An index that never read the records has nothing to tell (a command that opened the
    // stores only to walk them).
    if (saved_at_.empty() || !folders_.contains(records_path_.native())) return {};
    const Use use = watcher_.begin_use();
    // The refresh comes before the worth_saving test because its listener may mark the state as
    // changed, and save_folder_entries expects a folder just refreshed with this same use.
    if (auto refreshed = refresh_records(use, clock); !refreshed) return refreshed;
    if (!remembered_.worth_saving()) return {};
    const auto describe = [&](RememberedRecordsWriter& writer, const std::string& name,
                              const EntryStat& stat, bool settled) {
        RememberedRecord remembered{name, stat, settled, std::nullopt};
        // The summary holds a view of this string, so it must be declared outside the block below
        // and live until writer.add has copied or written it out.
        std::string id;
        const EntryName key(name);
        // A file without a counted record is still written, with its name and stat but no summary.
        if (const RecordSummary* summary = records_.find(key)) {
            id = record_id(key).text();
            remembered.summary = {id, summary->length, std::nullopt};
            if (summary->reservation_id)
                remembered.summary->reservation_id = *summary->reservation_id;
        }
        writer.add(remembered);
    };
    return save_folder_entries(folder_for(records_path_), use, clock, RememberedRecordsWriter(),
                               describe, saved_at_, remembered_);
}

// Runs once, when the records folder is first created in folder_for and before its first refresh,
// so that the refresh can compare the remembered entries with the files now there.
void StoreIndex::take_saved(WatchedFolder& records) {
    if (saved_at_.empty()) return;
    const auto bytes = read_file_at(AT_FDCWD, saved_at_.c_str());
    if (!bytes) return;
    const bool whole = read_remembered_records(*bytes, [&](const RememberedRecord& remembered) {
        // An entry the folder does not accept must not add its summary either, or the totals would
        // count a record that no folder entry stands for.
        if (!records.remember(remembered.name, remembered.stat, remembered.settled)) return;
        if (!remembered.settled) remembered_.unsettled();
        if (const auto& summary = remembered.summary)
            add_record(std::string(remembered.name), EntryName(summary->id), summary->length,
                       summary->reservation_id);
    });
    // A refused file leaves the state changed, so a later save replaces it. The unsettled mark set
    // in the loop survives this call, which touches only the changed flag.
    remembered_.taken_back(whole);
}

// Gives the one WatchedFolder kept for a path, making it on first use, and marks the path as
// visited. The folder is held by pointer, so the reference stays good while recursion adds more
// folders, until measure_store lets it go.
WatchedFolder& StoreIndex::folder_for(const std::filesystem::path& path) {
    auto& slot = folders_[path.string()];
    if (!slot) {
        WatchedFolder::Listener listener;
        if (path == records_path_) {
            listener = [this](const std::string& name, const EntryStat*, const EntryStat*) {
                // Any change in the folder makes the saved file outdated, even one to a name that
                // is not a record. Reading is put off until the refresh is over.
                remembered_.changed();
                if (has_extension(name, "json")) unread_records_.add(EntryName(name), {});
            };
        } else if (path == files_path_) {
            listener = [this](const std::string& name, const EntryStat* before,
                              const EntryStat* now) { data_file_changed(name, before, now); };
        }
        // A directory in "files" named like a data file counts with its own size; elsewhere only
        // what a subdirectory holds counts, and that is measured through its own folder.
        const auto directory_stats = path == files_path_ ? WatchedFolder::DirectoryStats::Complete
                                                         : WatchedFolder::DirectoryStats::Identity;
        // Only a record file is read when it changes; elsewhere a change costs a size.
        const auto plain_files = path == records_path_ ? WatchedFolder::PlainFiles::Identified
                                                       : WatchedFolder::PlainFiles::SizeOnly;
        slot = std::make_unique<WatchedFolder>(watcher_, path, std::move(listener), directory_stats,
                                               plain_files);
        if (path == records_path_) take_saved(*slot);
    }
    visited_.insert(path.string());
    return *slot;
}

StorageResult<std::uint64_t> StoreIndex::stored_size(const Clock& clock) {
    std::lock_guard lock(mutex_);
    return measure_store(watcher_.begin_use(), clock);
}

StoreFigures StoreIndex::figures(const Clock& clock) {
    std::lock_guard lock(mutex_);
    const Use use = watcher_.begin_use();
    auto stored = measure_store(use, clock);
    // A whole measure refreshed the records folder with its parent's entry in this use, so the
    // folder need not be looked at again, only the records that changed read.
    if (stored && visited_.contains(records_path_.native())) {
        // visited_ is cleared at the start of each measure, so finding the path there means this
        // walk reached the folder, which also guarantees the entry that read_changed_records looks
        // up.
        read_changed_records();
    } else if (auto refreshed = refresh_records(use, clock); !refreshed) {
        return {std::move(stored), storage_failure(refreshed.error())};
    }
    return {std::move(stored), records_.size()};
}

StorageResult<std::uint64_t> StoreIndex::measure_store(const Use& use, const Clock& clock) {
    visited_.clear();
    auto total = measure(root_, use, clock);
    // Folders the whole tree no longer holds are let go, with their watches.
    if (total && !linked_directory_) {
        // A failed walk stops early, so an unvisited folder proves nothing then. The records and
        // files folders stay even when unvisited, because the running totals are kept up through
        // their listeners.
        std::erase_if(folders_, [&](const auto& folder) {
            return !visited_.contains(folder.first) && folder.first != records_path_.native() &&
                   folder.first != files_path_.native();
        });
    }
    return total;
}

StorageResult<std::uint64_t> StoreIndex::admission_usage(const Clock& clock) {
    std::lock_guard lock(mutex_);
    const Use use = watcher_.begin_use();
    if (auto refreshed = refresh_records(use, clock); !refreshed)
        return storage_failure(refreshed.error());
    if (auto refreshed = refresh_required(folder_for(files_path_), use, clock); !refreshed)
        return storage_failure(refreshed.error());
    // A record counts with its declared length, and its data file not at all. With a record of 100
    // bytes whose data file has 30 so far, a data file of 20 that no record names, and 5 bytes of
    // posts, the usage is 100 + 20 + 5 = 125.
    ByteTotal total = record_lengths_ + unrecorded_data_;
    for (const char* subdirectory : {"zuno-posts", "mivo-envelopes", "kesta-spaces"}) {
        auto size = measure(root_ / subdirectory, use, clock);
        if (!size) return size;
        total += *size;
    }
    return saturated(total);
}

void StoreIndex::refresh(const Clock& clock) {
    std::lock_guard lock(mutex_);
    const Use use = watcher_.begin_use();
    // A failure is met again, and reported, by the use that needs the figure.
    (void)measure_store(use, clock);
    (void)refresh_records(use, clock);
    (void)refresh_required(folder_for(files_path_), use, clock);
}

// Counts the records that could be read and parsed, not the files in the folder.
StorageResult<std::uint64_t> StoreIndex::upload_record_count(const Clock& clock) {
    std::lock_guard lock(mutex_);
    if (auto refreshed = refresh_records(watcher_.begin_use(), clock); !refreshed)
        return storage_failure(refreshed.error());
    return records_.size();
}

StorageResult<std::uint64_t> StoreIndex::reserved_bytes(std::string_view reservation_id,
                                                        const Clock& clock) {
    std::lock_guard lock(mutex_);
    if (auto refreshed = refresh_records(watcher_.begin_use(), clock); !refreshed)
        return storage_failure(refreshed.error());
    // A reservation that no counted record names has no entry, and gives 0 rather than a failure.
    const auto found = reserved_.find(std::string(reservation_id));
    return found == reserved_.end() ? 0 : saturated(found->second.bytes);
}

// What `stored_size` gives for `path`: a file's own size, nothing for anything absent, or the
// sum over a directory tree.
StorageResult<std::uint64_t> StoreIndex::measure(const std::filesystem::path& path, const Use& use,
                                                 const Clock& clock) {
    struct stat info {};
    // stat follows links, and any failure of it counts as nothing there, so a missing subdirectory
    // adds 0 to admission.
    if (::stat(path.c_str(), &info) != 0) return 0;
    if (S_ISREG(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
    if (!S_ISDIR(info.st_mode)) return 0;
    linked_directory_ = false;
    Ancestors ancestors;
    auto total = measure_folder(path, EntryStat::of(info), use, clock, ancestors);
    if (!total) return storage_failure(total.error());
    // The walk above does not descend through links to directories. Once it has met one its sum is
    // incomplete, so the whole path is measured again without the index.
    if (linked_directory_) return vesk::stored_size(path);
    return saturated(*total);
}

StorageResult<ByteTotal> StoreIndex::measure_folder(const std::filesystem::path& path,
                                                    const EntryStat& current, const Use& use,
                                                    const Clock& clock, Ancestors& ancestors) {
    WatchedFolder& folder = folder_for(path);
    auto present = folder.refresh(use, clock, current);
    if (!present) return storage_failure(present.error());
    if (!*present) return vanished();
    // Device and inode identify a directory whatever path led to it, so a loop in the tree ends
    // here instead of recursing forever.
    const std::pair identity{folder.device(), folder.inode()};
    if (std::find(ancestors.begin(), ancestors.end(), identity) != ancestors.end())
        return 0;  // a way back up the tree
    ancestors.push_back(identity);
    ByteTotal total = folder.plain_bytes();
    // The names are copied so that the loop does not depend on the folder's own set staying
    // untouched during the recursion.
    const std::vector<std::string> others(folder.others().begin(), folder.others().end());
    for (const std::string& name : others) {
        const EntryStat entry = *folder.entry(name);
        if (entry.is_regular()) {
            total += entry.size;
        } else if (entry.is_directory()) {
            // The entry was looked at by this refresh of its folder: no need to look again.
            auto below = measure_folder(path / name, entry, use, clock, ancestors);
            if (!below) return below;
            total += *below;
        } else if (entry.is_link()) {
            struct stat target {};
            // A link counts with the size of the regular file it leads to; a dangling one adds
            // nothing.
            if (::stat(folder.entry_path(name).c_str(), &target) != 0) continue;
            if (S_ISREG(target.st_mode)) total += static_cast<std::uint64_t>(target.st_size);
            if (S_ISDIR(target.st_mode)) linked_directory_ = true;
        }
    }
    // Leaves only the directories on the current path in the list, so that siblings are not taken
    // for ancestors. Error returns skip this, since the whole measure is given up with them.
    ancestors.pop_back();
    return total;
}

// Unlike measure, treats a missing folder as a failure, so that a store without its records or
// files folder is not reported as empty.
StorageStatus StoreIndex::refresh_required(WatchedFolder& folder, const Use& use,
                                           const Clock& clock) {
    auto present = folder.refresh(use, clock);
    if (!present) return storage_failure(present.error());
    if (!*present) return vanished();
    return {};
}

StorageStatus StoreIndex::refresh_records(const Use& use, const Clock& clock) {
    if (auto refreshed = refresh_required(folder_for(records_path_), use, clock); !refreshed)
        return refreshed;
    read_changed_records();
    return {};
}

void StoreIndex::read_changed_records() {
    const WatchedFolder& folder = *folders_.at(records_path_.native());
    // The waiting names are taken out as a whole, leaving an empty set for the next refresh to
    // fill.
    const NameSet unread = std::exchange(unread_records_, {});
    unread.for_each([&](const EntryName& key, std::monostate) {
        const std::string name = key.text();
        // The old figures must go first, because add_record adds without looking for an earlier
        // record of that name: a length going from 100 to 150 is -100, then +150. A file that is
        // gone, unreadable or unparsable stays forgotten.
        forget_record(name);
        if (!folder.entry(name)) return;
        const auto content = read_file_at(AT_FDCWD, folder.entry_path(name).c_str());
        if (!content) return;
        auto record = json::read<UploadRecord>(*content);
        if (!record) return;
        add_record(name, EntryName(record->id), record->length, record->public_reservation_id);
    });
}

void StoreIndex::forget_record(const std::string& name) {
    const EntryName key(name);
    const RecordSummary* found = records_.find(key);
    if (!found) return;
    // The summary is copied and the id worked out before anything is erased, since both come from
    // the maps changed below.
    const RecordSummary summary = *found;
    const EntryName id = record_id(key);
    record_lengths_ -= summary.length;
    if (summary.reservation_id) {
        const auto reserved = reserved_.find(*summary.reservation_id);
        if (reserved != reserved_.end()) {  // always, while this record is counted
            reserved->second.bytes -= summary.length;
            // The entry lasts as long as some record counts towards it, because summaries point at
            // its key.
            if (--reserved->second.records == 0) reserved_.erase(reserved);
        }
    }
    records_.erase(key);
    if (ids_unlike_names_.erase(key)) {
        std::size_t& records = *unlike_ids_.find(id);  // counted with the record
        if (--records == 0) unlike_ids_.erase(id);
    }
    // The id was recorded until now by this very record, hence true. It may still be, if another
    // record names it.
    recording_changed(id, true);
}

void StoreIndex::add_record(const std::string& name, EntryName id, std::uint64_t length,
                            std::optional<std::string_view> reservation_id) {
    // Must be asked before the maps change, so that recording_changed can tell whether this record
    // made the difference.
    const bool was_recorded = is_recorded(id);
    record_lengths_ += length;
    const std::string* reservation = nullptr;
    if (reservation_id) {
        auto& [key, reserved] = *reserved_.try_emplace(std::string(*reservation_id)).first;
        reserved.bytes += length;
        ++reserved.records;
        reservation = &key;
    }
    EntryName key(name);
    // Only an id that differs from the file's stem is stored. If "a.json" says id "b", then
    // "a.json" maps to "b" and "b" is counted once in unlike_ids_; the data file "b.data" is then
    // recorded and "a.data" is not.
    if (id != EntryName(split_file_name(name).stem)) {
        ++unlike_ids_.at_or_add(id);
        ids_unlike_names_.assign(key, id);
    }
    records_.assign(std::move(key), RecordSummary{length, reservation});
    recording_changed(id, was_recorded);
}

EntryName StoreIndex::record_id(const EntryName& name) const {
    if (const EntryName* unlike = ids_unlike_names_.find(name)) return *unlike;
    return EntryName(split_file_name(name.text()).stem);
}

// An id is recorded by a file of another name that states it, or by its own "<id>.json", unless
// that file states a different id.
bool StoreIndex::is_recorded(const EntryName& id) const {
    if (unlike_ids_.contains(id)) return true;
    const EntryName named(id.text() + ".json");
    return records_.contains(named) && !ids_unlike_names_.contains(named);
}

// A data file counts towards admission only while no record names its stem.
void StoreIndex::recording_changed(const EntryName& id, bool was_recorded) {
    const bool recorded = is_recorded(id);
    if (was_recorded == recorded) return;
    const std::optional<std::uint64_t> size = data_size(id);
    if (!size) return;
    if (recorded) {
        unrecorded_data_ -= *size;
    } else {
        unrecorded_data_ += *size;
    }
}

std::optional<std::uint64_t> StoreIndex::data_size(const EntryName& id) const {
    // Looks the folder up without creating it. Before it is watched no data file has been counted,
    // so there is nothing to move; its listener checks the records when the files are first seen.
    const auto files = folders_.find(files_path_.native());
    if (files == folders_.end()) return std::nullopt;
    const auto entry = files->second->entry(id.text() + ".data");
    if (!entry) return std::nullopt;
    if (entry->is_plain()) return entry->size;
    if (const std::uint64_t* size = other_data_sizes_.find(id)) return *size;
    return std::nullopt;
}

// Takes back what the earlier entry added, then adds the present one; before is null for a new
// file and now for a removed one. An unrecorded file growing from 30 to 50 bytes gives -30, then
// +50.
void StoreIndex::data_file_changed(const std::string& name, const EntryStat* before,
                                   const EntryStat* now) {
    const FileNameParts parts = split_file_name(name);
    if (parts.extension != "data") return;
    const EntryName stem(parts.stem);
    const bool recorded = is_recorded(stem);
    if (before) {
        std::uint64_t counted = before->size;
        if (!before->is_plain()) {
            // The size noted when the entry was counted is subtracted, not what a link leads to
            // now, which may have changed. A link that was dangling had added nothing.
            const std::uint64_t* other = other_data_sizes_.find(stem);
            counted = other ? *other : 0;
            other_data_sizes_.erase(stem);
        }
        if (!recorded) unrecorded_data_ -= counted;
    }
    if (!now) return;
    // Admission measures whatever the name leads to, links followed.
    std::uint64_t size = now->size;
    if (now->is_link()) {
        struct stat target {};
        if (::stat((files_path_ / name).c_str(), &target) != 0) return;
        size = static_cast<std::uint64_t>(target.st_size);
    }
    // Noted even while a record names the file, so that data_size can find it when that record
    // goes.
    if (!now->is_plain()) other_data_sizes_.assign(stem, size);
    if (!recorded) unrecorded_data_ += size;
}

}  // namespace vesk
