#pragma once

// The two stores of the data directory, their layout, usage figures and quota admission. Every
// figure is computed from the tree on demand; the only content kept in memory is parsed posts,
// which are checked against their files on every read (post_cache.hpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "storage/storage_error.hpp"
#include "storage/storage_id.hpp"
#include "storage/upload_record.hpp"

namespace vesk {

class PostCache;

struct PayloadStore {
    std::filesystem::path root;
    std::uint64_t quota_bytes = 0;
    const Clock* clock = &system_clock();  // stamps records and judges their age
    // Parsed posts kept between reads; without one every read of the posts is fresh.
    std::shared_ptr<PostCache> post_cache{};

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

struct PayloadStores {
    PayloadStore private_store;
    PayloadStore public_store;
};

// Creates whatever is missing of the tree (the data directory, "private" and "public", and the
// five subdirectories of each) and returns the two stores. Existing content is left alone.
StorageResult<PayloadStores> open_stores(const std::filesystem::path& data_directory,
                                         std::uint64_t public_quota, std::uint64_t private_quota);

// Every readable upload record, newest first (createdAt descending, then id descending). Files
// that cannot be read or parsed are skipped; only an unopenable "records" directory is `Io`.
StorageResult<std::vector<UploadRecord>> list_upload_records(const PayloadStore& store);

// The figure quotas are enforced against: declared upload lengths, the real size of data files
// without a record, and everything under the post, envelope and space directories.
StorageResult<std::uint64_t> admission_usage(const PayloadStore& store);

// `Full` when usage plus `new_bytes` (saturating) exceeds the store's quota.
StorageStatus check_admission(const PayloadStore& store, std::uint64_t new_bytes);

struct ClearedCounts {
    std::uint64_t deleted_bytes = 0;
    std::uint64_t deleted_uploads = 0;
    std::uint64_t deleted_posts = 0;
};

// Deletes all content of the store and leaves its five subdirectories behind, empty.
StorageResult<ClearedCounts> clear_store(const PayloadStore& store);

// Applies a new quota split, or refuses with `Invalid` when either store already holds more than
// its new quota; on any failure neither quota changes.
StorageStatus set_quotas(PayloadStores& stores, std::uint64_t private_quota,
                         std::uint64_t public_quota);

}  // namespace vesk
