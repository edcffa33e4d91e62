/*
 * Creates the directory trees of the two stores and answers how much each holds and whether more
 * may be added. A figure comes from the store's index when it has one; otherwise it is worked out
 * at every call from the upload records and the directories. Admission and quota changes rest on
 * those figures and pass a failed reading on instead of deciding without it. The prepare and save
 * functions do the slow reading ahead of time.
 */
#include "storage/payload_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "platform/allocator.hpp"
#include "platform/numbers.hpp"
#include "platform/private_directory.hpp"
#include "storage/attachment_references.hpp"
#include "storage/directory.hpp"
#include "storage/file_tree.hpp"
#include "storage/post_cache.hpp"
#include "storage/record_files.hpp"
#include "storage/storage_id.hpp"
#include "storage/store_index.hpp"

namespace vesk {

namespace {

// Creation order of a store's subdirectories.
constexpr std::array<const char*, 5> kSubdirectories = {"files", "records", "zuno-posts",
                                                        "kesta-spaces", "mivo-envelopes"};

bool has_extension(std::string_view name, std::string_view wanted) {
    const auto extension = split_file_name(name).extension;
    return extension && *extension == wanted;
}

// Skips a record that is gone, unreadable or does not parse, and fails only when the directory
// cannot be opened. The order is that of the listing, which the sums do not mind and
// `list_upload_records` sorts.
StorageResult<std::vector<UploadRecord>> read_upload_records(const PayloadStore& store) {
    auto names = upload_record_names(store);
    if (!names) return storage_failure(names.error());
    std::vector<UploadRecord> records;
    for (const std::string& name : *names) {
        auto record = read_upload_record_file(store, name);
        if (record && *record) records.push_back(std::move(**record));
    }
    return records;
}

StorageStatus create_store_tree(const PayloadStore& store) {
    for (const char* subdirectory : kSubdirectories) {
        if (auto created = create_directory_tree(*store.file_system, store.root / subdirectory);
            !created)
            return created;
    }
    return {};
}

}  // namespace

StorageResult<PayloadStores> open_stores(const std::filesystem::path& data_directory,
                                         StoreQuotas quotas) {
    if (auto created = create_private_directory(data_directory); !created)
        return storage_failure(StorageError::io(created.error()));
    // The quotas are taken as given, without the check `set_quotas` makes, so a store can open
    // holding more than its quota. `check_admission` then refuses every addition until enough is
    // removed.
    PayloadStores stores{{data_directory / "private", quotas.private_bytes},
                         {data_directory / "public", quotas.public_bytes}};
    for (PayloadStore* store : {&stores.private_store, &stores.public_store}) {
        if (auto created = create_store_tree(*store); !created)
            return storage_failure(created.error());
        // What is saved between runs lies beside the store, so that no figure of it counts it.
        const auto beside_store = [&](std::string_view suffix) {
            // `+=` extends the last path component where `/` would start a new one: "private"
            // becomes "private.posts.cache", a sibling of the store and not a file inside it.
            std::filesystem::path saved = store->root;
            saved += suffix;
            return saved;
        };
        store->post_cache = std::make_shared<PostCache>(FolderWatcher::Mode::Notified,
                                                        beside_store(".posts.cache"));
        store->index = std::make_shared<StoreIndex>(store->root, FolderWatcher::Mode::Notified,
                                                    beside_store(".index.cache"));
        // Given no place to save, unlike the two above, so the counts are built anew in each run.
        store->attachment_references = std::make_shared<AttachmentReferences>(store->root);
    }
    return stores;
}

void prepare_store(const PayloadStore& store) {
    // The posts first: the heartbeat of a start reads the figures at once, and the two reads
    // then run side by side.
    if (store.post_cache) (void)store.post_cache->snapshot(store.posts_directory(), *store.clock);
    prepare_store_figures(store);
    save_store_caches(store);
}

void prepare_store_figures(const PayloadStore& store) {
    if (store.index) store.index->refresh(*store.clock);
}

void prepare_attachment_counts(const PayloadStore& store) {
    // The first read leaves behind what it passed through (file contents, tables outgrown), and
    // comes long after the start's own read gave such memory back.
    if (store.attachment_references && store.attachment_references->refresh(*store.clock))
        release_free_memory();
}

void save_store_caches(const PayloadStore& store) {
    if (store.index) (void)store.index->save(*store.clock);
    if (store.post_cache) (void)store.post_cache->save(*store.clock);
}

StorageResult<std::vector<UploadRecord>> list_upload_records(const PayloadStore& store) {
    auto records = read_upload_records(store);
    if (!records) return records;
    // The id decides between equal times, so the order does not depend on the directory listing:
    // (7, a), (5, b), (5, a).
    std::sort(records->begin(), records->end(), [](const UploadRecord& a, const UploadRecord& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.id > b.id;
    });
    return records;
}

StorageResult<std::vector<std::string>> upload_record_names(const PayloadStore& store) {
    auto directory = DirectoryStream::open(store.records_directory());
    if (!directory) return storage_failure(StorageError::io(directory.error()));
    std::vector<std::string> names;
    for (;;) {
        auto entry = directory->next();
        if (!entry || *entry == nullptr) break;  // an unreadable entry ends what can be listed
        const char* name = (*entry)->d_name;
        if (has_extension(name, "json")) names.emplace_back(name);
    }
    return names;
}

StorageLookup<UploadRecord> read_upload_record_file(const PayloadStore& store,
                                                    const std::string& name) {
    return read_record<UploadRecord>(store.records_directory() / name);
}

// The sum has three parts that must not overlap. With a record declaring 100 bytes of which 40 are
// on disk, a data file of 30 without a record and 20 under the posts, the result is 100 + 30 + 20
// = 150. The declared length already covers the 40, and the rest of it keeps room for an
// unfinished upload.
StorageResult<std::uint64_t> admission_usage(const PayloadStore& store) {
    if (store.index) return store.index->admission_usage(*store.clock);
    auto records = read_upload_records(store);
    if (!records) return storage_failure(records.error());
    std::uint64_t total = 0;
    std::unordered_set<std::string_view> record_ids;
    record_ids.reserve(records->size());
    for (const UploadRecord& record : *records) {
        // Saturating, because a sum that wrapped round would come out small and pass the quota
        // check.
        total = saturating_add(total, record.length);
        // The set holds views into `records`, which must stay unchanged until the walk of the data
        // files is over.
        record_ids.insert(record.id);
    }

    auto files = DirectoryStream::open(store.files_directory());
    if (!files) return storage_failure(StorageError::io(files.error()));
    for (;;) {
        auto entry = files->next();
        if (!entry || *entry == nullptr) break;
        const std::string_view name = (*entry)->d_name;
        const FileNameParts parts = split_file_name(name);
        // Only data files without a readable record count here. A received file's temporary ends
        // in ".tmp" and is passed over.
        if (parts.extension != "data" || record_ids.contains(parts.stem)) continue;
        struct stat info {};
        if (::fstatat(files->fd(), (*entry)->d_name, &info, 0) != 0) continue;
        total = saturating_add(total, static_cast<std::uint64_t>(info.st_size));
    }

    for (const auto& directory :
         {store.posts_directory(), store.envelopes_directory(), store.spaces_directory()}) {
        auto size = stored_size(directory);
        if (!size) return size;
        total = saturating_add(total, *size);
    }
    return total;
}

// Measures what is on disk, where `admission_usage` goes by declared lengths, so the two differ
// while an upload is unfinished.
StorageResult<std::uint64_t> used_bytes(const PayloadStore& store) {
    if (store.index) return store.index->stored_size(*store.clock);
    return stored_size(store.root);
}

StorageResult<std::uint64_t> upload_record_count(const PayloadStore& store) {
    if (store.index) return store.index->upload_record_count(*store.clock);
    auto records = read_upload_records(store);
    if (!records) return storage_failure(records.error());
    return records->size();
}

StoreFigures store_figures(const PayloadStore& store) {
    if (store.index) return store.index->figures(*store.clock);
    return {used_bytes(store), upload_record_count(store)};
}

StorageResult<std::uint64_t> reserved_upload_bytes(const PayloadStore& store,
                                                   std::string_view reservation_id) {
    if (store.index) return store.index->reserved_bytes(reservation_id, *store.clock);
    auto records = read_upload_records(store);
    if (!records) return storage_failure(records.error());
    std::uint64_t reserved = 0;
    for (const UploadRecord& record : *records) {
        if (record.public_reservation_id == reservation_id)
            reserved = saturating_add(reserved, record.length);
    }
    return reserved;
}

StorageStatus check_admission(const PayloadStore& store, std::uint64_t new_bytes) {
    auto usage = admission_usage(store);
    if (!usage) return storage_failure(usage.error());
    // Reaching the quota exactly is allowed: with 90 of 100 used, 10 more are admitted and 11 are
    // refused. Nothing is set aside by the check, so the answer holds only until the store next
    // changes.
    if (saturating_add(*usage, new_bytes) > store.quota_bytes)
        return storage_failure(StorageError::full());
    return {};
}

StorageStatus set_quotas(PayloadStores& stores, StoreQuotas quotas) {
    // Both stores are checked before either quota is written, which keeps a refusal from leaving
    // half of the split applied. The measure is `used_bytes`, not the admission figure: with 60
    // stored in the public store, a new quota of 60 passes and 59 is refused.
    const std::pair<const PayloadStore*, std::uint64_t> checks[] = {
        {&stores.public_store, quotas.public_bytes}, {&stores.private_store, quotas.private_bytes}};
    for (const auto& [store, quota] : checks) {
        auto size = used_bytes(*store);
        if (!size) return storage_failure(size.error());
        if (*size > quota)
            return storage_failure(
                StorageError::invalid("Space quota cannot be smaller than stored data."));
    }
    stores.public_store.quota_bytes = quotas.public_bytes;
    stores.private_store.quota_bytes = quotas.private_bytes;
    return {};
}

bool is_move_temporary_name(std::string_view name) {
    constexpr std::string_view prefix = ".";
    constexpr std::string_view suffix = ".move.tmp";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    // What lies between prefix and suffix must be an id by itself: ".abc.move.tmp" has 13
    // characters, less 1 and 9 leaves the 3 of "abc".
    return is_storage_id(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

}  // namespace vesk
