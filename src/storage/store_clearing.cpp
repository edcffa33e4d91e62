#include "storage/store_clearing.hpp"

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/crypto.hpp"
#include "platform/numbers.hpp"
#include "platform/os_error.hpp"
#include "storage/directory.hpp"
#include "storage/file_tree.hpp"

namespace vesk {

namespace {

// What refers to uploads before the uploads, and an upload's record before its data, so that a
// clearing cut short leaves nothing that names a file that is gone.
constexpr const char* kClearingOrder[] = {"zuno-posts", "kesta-spaces", "mivo-envelopes", "records",
                                          "files"};

// Beside the root rather than under it, so that nothing the node walks or watches in the store
// ever sees it.
std::filesystem::path aside_folder(const PayloadStore& store) {
    return store.root.parent_path() / (set_aside_prefix(store) + random_uuid());
}

std::uint64_t count_entries_with_extension(const std::filesystem::path& path,
                                           std::string_view extension) {
    auto directory = DirectoryStream::open(path);
    if (!directory) return 0;
    std::uint64_t count = 0;
    for (;;) {
        auto entry = directory->next();
        if (!entry || *entry == nullptr) break;
        const auto parts = split_file_name((*entry)->d_name);
        if (parts.extension && *parts.extension == extension) ++count;
    }
    return count;
}

StorageStatus remove_tree(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) return storage_failure(StorageError::io(os_error_message(error)));
    return {};
}

}  // namespace

std::string set_aside_prefix(const PayloadStore& store) {
    return "." + store.root.filename().string() + ".cleared-";
}

StoreClearing::~StoreClearing() {
    for (const Aside& aside : asides_) (void)remove_tree(aside.folder);
}

StorageStatus StoreClearing::set_aside(const PayloadStore& store) {
    // The deleted uploads are those the records folder lists; one that cannot be listed fails the
    // clearing before anything moves.
    if (auto records = DirectoryStream::open(store.records_directory()); !records)
        return storage_failure(StorageError::io(records.error()));
    const FileSystem& files = *store.file_system;
    Aside& aside = asides_.emplace_back(Aside{aside_folder(store), {}});
    if (auto made = files.make_directory(aside.folder, 0700); !made) {
        asides_.pop_back();
        return io_failure(made.error());
    }
    for (const char* subdirectory : kClearingOrder) {
        const std::filesystem::path path = store.root / subdirectory;
        if (auto moved = files.rename(path, aside.folder / subdirectory); moved)
            aside.subdirectories.push_back(subdirectory);
        else if (moved.error().number != ENOENT)
            return io_failure(moved.error());
        if (auto created = create_directory_tree(files, path); !created) return created;
    }
    return {};
}

StorageResult<ClearedCounts> StoreClearing::discard() {
    ClearedCounts counts;
    while (!asides_.empty()) {
        const Aside& aside = asides_.front();
        // The same layout as a store, without the figures a store keeps between uses.
        const PayloadStore moved{.root = aside.folder};
        ClearedCounts store_counts;
        store_counts.deleted_posts = count_entries_with_extension(moved.posts_directory(), "json");
        if (auto records = upload_record_names(moved)) {
            for (const std::string& name : *records)
                if (auto record = read_upload_record_file(moved, name); record && *record)
                    ++store_counts.deleted_uploads;
        }
        for (const char* subdirectory : aside.subdirectories) {
            auto bytes = removable_size(aside.folder / subdirectory);
            if (!bytes) return storage_failure(bytes.error());
            store_counts.deleted_bytes = saturating_add(store_counts.deleted_bytes, *bytes);
        }
        if (auto removed = remove_tree(aside.folder); !removed)
            return storage_failure(removed.error());
        asides_.erase(asides_.begin());
        counts.deleted_bytes += store_counts.deleted_bytes;
        counts.deleted_posts += store_counts.deleted_posts;
        counts.deleted_uploads += store_counts.deleted_uploads;
    }
    return counts;
}

}  // namespace vesk
