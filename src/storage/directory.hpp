#pragma once

// A thin owner of a directory stream, so that the store walks can work relative to
// an open directory (openat/fstatat) instead of building a path string per entry.

#include <dirent.h>
#include <fcntl.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace vesk {

// One directory being read. Entries "." and ".." are never returned.
class DirectoryStream {
  public:
    // Opens `name` relative to `parent_fd` (AT_FDCWD for a plain path).
    static Result<DirectoryStream> open_at(int parent_fd, const char* name);
    static Result<DirectoryStream> open(const std::filesystem::path& path) {
        return open_at(AT_FDCWD, path.c_str());
    }

    DirectoryStream(DirectoryStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    DirectoryStream& operator=(DirectoryStream&&) = delete;
    ~DirectoryStream();

    int fd() const;
    // The next entry, nullptr at the end, or the error that stopped the listing.
    Result<const dirent*> next();

  private:
    explicit DirectoryStream(DIR* dir) : dir_(dir) {}
    DIR* dir_;
};

}  // namespace vesk
