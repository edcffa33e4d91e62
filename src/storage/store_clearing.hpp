#pragma once

// Clearing a store in two steps, so that the node state lock is held only for a few renames
// however much the store holds. Under the lock in write mode, the five subdirectories are moved
// into a folder beside the store's root and created again, empty: from then on the store is
// clear for everyone. Without the lock, what was moved is counted and removed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/payload_store.hpp"
#include "storage/storage_error.hpp"

namespace vesk {

struct ClearedCounts {
    std::uint64_t deleted_bytes = 0;
    std::uint64_t deleted_uploads = 0;
    std::uint64_t deleted_posts = 0;
};

// The start of the names of the folders that clearings of `store` set aside beside its root.
std::string set_aside_prefix(const PayloadStore& store);

class StoreClearing {
  public:
    StoreClearing() = default;
    StoreClearing(const StoreClearing&) = delete;
    StoreClearing& operator=(const StoreClearing&) = delete;
    // Whatever was set aside and not yet discarded is removed uncounted.
    ~StoreClearing();

    // Under the node state lock in write mode: moves the subdirectories of `store`, what refers
    // to uploads before the uploads and an upload's record before its data, out of the store and
    // leaves them behind, empty. The first failure stops it (`Io`); subdirectories not yet moved
    // keep their content, and those moved are still counted and removed by `discard`.
    StorageStatus set_aside(const PayloadStore& store);

    // Without the lock: counts what was set aside, summed over the stores (deleted posts: the
    // entries of "zuno-posts" named "*.json"; deleted uploads: the readable upload records;
    // deleted bytes: what removing the trees frees) and removes it.
    StorageResult<ClearedCounts> discard();

  private:
    // One store's content, moved into `folder`.
    struct Aside {
        std::filesystem::path folder;
        std::vector<const char*> subdirectories;
    };

    std::vector<Aside> asides_;
};

}  // namespace vesk
