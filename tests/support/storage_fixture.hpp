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

#include "storage/uploads.hpp"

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

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline void write_file_of_size(const std::filesystem::path& path, std::uint64_t size) {
    write_file(path, std::string(size, 'x'));
}

// Sets a file's access and modification times to `millis` since the epoch.
inline void set_modification_time(const std::filesystem::path& path, std::int64_t millis) {
    const timespec times[2] = {{millis / 1000, (millis % 1000) * 1'000'000},
                               {millis / 1000, (millis % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An append's view of the node state lock for tests that run no server: every step runs at once
// on `store`, which must outlive the result.
inline StoreLock direct_lock(const PayloadStore& store) {
    auto run = [&store](const StoreStep& step) { return step(store); };
    return {run, run};
}

}  // namespace vesk::testing
