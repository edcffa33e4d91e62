#pragma once

// The two stores of the data directory, their layout, usage figures and quota admission. The
// figures are those of a walk of the tree; a store opened by `open_stores` keeps them between
// uses in an index that is brought up to date with the tree on every use (store_index.hpp), and
// keeps parsed posts (post_cache.hpp) and the attachments of posts and envelopes
// (attachment_references.hpp) the same way. A store without them walks every time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "storage/storage_error.hpp"
#include "storage/storage_id.hpp"
#include "storage/store_index.hpp"
#include "storage/upload_record.hpp"

namespace vesk {

class AttachmentReferences;
class PostCache;

struct PayloadStore {
    std::filesystem::path root;
    std::uint64_t quota_bytes = 0;
    const Clock* clock = &system_clock();  // stamps records and judges their age
    // What every change to the store's files goes through.
    const FileSystem* file_system = &real_file_system();
    // Parsed posts kept between reads; without one every read of the posts is fresh.
    std::shared_ptr<PostCache> post_cache{};
    // Usage figures kept between uses; without one every figure comes from a walk.
    std::shared_ptr<StoreIndex> index{};
    // Which uploads the posts and envelopes carry, kept between uses; without it every question
    // reads them all.
    std::shared_ptr<AttachmentReferences> attachment_references{};

    std::filesystem::path files_directory() const { return root / "files"; }
    std::filesystem::path records_directory() const { return root / "records"; }
    std::filesystem::path posts_directory() const { return root / "zuno-posts"; }
    std::filesystem::path envelopes_directory() const { return root / "mivo-envelopes"; }
    std::filesystem::path spaces_directory() const { return root / "kesta-spaces"; }

    std::filesystem::path data_path(const StorageId& id) const {
        return files_directory() / (id.text() + ".data");
    }
    std::filesystem::path record_path(const StorageId& id) const {
        return records_directory() / (id.text() + ".json");
    }
    // Where a file received from another node is written before it becomes the data file.
    std::filesystem::path move_temporary_path(const StorageId& id) const {
        return files_directory() / ("." + id.text() + ".move.tmp");
    }
};

// Whether a name in "files" is that of a received file's temporary (see `move_temporary_path`).
bool is_move_temporary_name(std::string_view name);

// The quotas of the two stores, named so that no call can swap them.
struct StoreQuotas {
    std::uint64_t private_bytes = 0;
    std::uint64_t public_bytes = 0;
};

struct PayloadStores {
    PayloadStore private_store;
    PayloadStore public_store;
};

// Creates whatever is missing of the tree (the data directory, "private" and "public", and the
// five subdirectories of each) and returns the two stores. Existing content is left alone. Each
// store's index and post cache are saved beside it ("private.index.cache", "private.posts.cache",
// and the same for "public") when they go and taken back by the next start.
StorageResult<PayloadStores> open_stores(const std::filesystem::path& data_directory,
                                         StoreQuotas quotas);

// Brings what the store keeps between uses up to date (its figures and its posts, reading again
// only what the files saved by an earlier run do not vouch for) and saves it: what a start does
// in the background, so that the first requests find them ready. Needs no lock.
void prepare_store(const PayloadStore& store);
// Bring up to date what is consulted under the node state lock, for a caller about to take it:
// the changes since the last use (the whole store at the first use after a start, every entry
// again after lost notifications) are then taken in without the lock, holding back only that
// caller and not every reader and download queued behind it. Need no lock.
// The store's figures (stored size, admission usage), which every change consults:
void prepare_store_figures(const PayloadStore& store);
// The counts of the uploads that posts and envelopes carry, which only a change that may remove
// a post or an envelope consults. Left unread until then: building them parses every post and
// envelope and keeps an entry for each.
void prepare_attachment_counts(const PayloadStore& store);
// Saves what the store's index and post cache know (store_index.hpp, post_cache.hpp), so that a
// node that does not stop cleanly still starts from recent files; failures only cost the next
// start time. Needs no lock.
void save_store_caches(const PayloadStore& store);

// Every readable upload record, newest first (createdAt descending, then id descending). Files
// that cannot be read or parsed are skipped; only an unopenable "records" directory is `Io`.
StorageResult<std::vector<UploadRecord>> list_upload_records(const PayloadStore& store);

// The same in two steps, so that a caller can hold the node state lock while the names are listed
// and read the files after letting go of it: the names of the record files, and the record in one
// of them (absent when it is gone meanwhile or does not parse, `Io` when it cannot be read).
StorageResult<std::vector<std::string>> upload_record_names(const PayloadStore& store);
StorageLookup<UploadRecord> read_upload_record_file(const PayloadStore& store,
                                                    const std::string& name);

// The figure quotas are enforced against: declared upload lengths, the real size of data files
// without a record, and everything under the post, envelope and space directories.
StorageResult<std::uint64_t> admission_usage(const PayloadStore& store);

// `stored_size` of the store root: the status and heartbeat figure of the store.
StorageResult<std::uint64_t> used_bytes(const PayloadStore& store);

// How many upload records `list_upload_records` would return.
StorageResult<std::uint64_t> upload_record_count(const PayloadStore& store);

// `used_bytes` and `upload_record_count` together, as the status answer gives them.
StoreFigures store_figures(const PayloadStore& store);

// The declared lengths of the store's uploads created under a public reservation, summed with
// saturation.
StorageResult<std::uint64_t> reserved_upload_bytes(const PayloadStore& store,
                                                   std::string_view reservation_id);

// `Full` when usage plus `new_bytes` (saturating) exceeds the store's quota.
StorageStatus check_admission(const PayloadStore& store, std::uint64_t new_bytes);

// Applies a new quota split, or refuses with `Invalid` when either store already holds more than
// its new quota; on any failure neither quota changes.
StorageStatus set_quotas(PayloadStores& stores, StoreQuotas quotas);

}  // namespace vesk
