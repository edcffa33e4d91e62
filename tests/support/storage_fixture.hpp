#pragma once

// A real, throwaway directory for storage tests, removed with everything in it afterwards.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "storage/payload_store.hpp"
#include "storage/store_clearing.hpp"
#include "storage/uploads.hpp"
#include "support/file_contents.hpp"

namespace vesk::testing {

class TemporaryDirectory {
  public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-storage-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void write_file_of_size(const std::filesystem::path& path, std::uint64_t size) {
    write_file(path, std::string(size, 'x'));
}

// Sets a file's access and modification times to `millis` since the epoch.
inline void set_modification_time(const std::filesystem::path& path, std::int64_t millis) {
    const timespec times[2] = {{millis / 1000, (millis % 1000) * 1'000'000},
                               {millis / 1000, (millis % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A data directory of its own for each test, with both stores open in it and room to spare.
template <class Base = ::testing::Test>
class StoresTest : public Base {
  protected:
    static constexpr std::uint64_t kQuota = 1'000'000;

    void SetUp() override {
        auto opened = open_stores(directory.path() / "data", {kQuota, kQuota});
        ASSERT_TRUE(opened.has_value());
        stores = std::move(*opened);
    }

    TemporaryDirectory directory;
    PayloadStores stores;
};

enum class StoreKind { Private, Public };

// The same for tests of one of the stores, which they find in `store`.
template <StoreKind kind, class Base = ::testing::Test>
class OneStoreTest : public StoresTest<Base> {
  protected:
    void SetUp() override {
        StoresTest<Base>::SetUp();
        store = kind == StoreKind::Private ? this->stores.private_store : this->stores.public_store;
    }

    PayloadStore store;
};

// A long job's or an append's view of the node state lock for tests that run no server: every step
// runs at once on `store`, which must outlive the result.
inline StoreLock direct_lock(const PayloadStore& store) {
    auto run = [&store](const StoreStep& step) { return step(store); };
    return {run, run};
}

// The same for both stores of `stores`.
inline StoreLocks direct_locks(const PayloadStores& stores) {
    return {direct_lock(stores.private_store), direct_lock(stores.public_store)};
}

// Clears `store` in one go, as a clearing request does for one store.
inline StorageResult<ClearedCounts> clear(const PayloadStore& store) {
    StoreClearing clearing;
    if (auto moved = clearing.set_aside(store); !moved) return storage_failure(moved.error());
    return clearing.discard();
}

}  // namespace vesk::testing
