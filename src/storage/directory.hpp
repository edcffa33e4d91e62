#pragma once

// A thin owner of a directory stream, so that the store walks can work relative to
// an open directory (openat/fstatat) instead of building a path string per entry.

#include <dirent.h>
#include <fcntl.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace vesk {

// One directory being read. Entries "." and ".." are never returned. The entries come straight
// from getdents64 on the descriptor: a directory stream of the C library would add an fstat and
// two fcntl calls per directory, which is most of the cost of walking a store of small folders.
class DirectoryStream {
  public:
    // Opens `name` relative to `parent_fd` (AT_FDCWD for a plain path).
    static Result<DirectoryStream> open_at(int parent_fd, const char* name);
    static Result<DirectoryStream> open(const std::filesystem::path& path) {
        return open_at(AT_FDCWD, path.c_str());
    }

    DirectoryStream(DirectoryStream&&) noexcept = default;
    DirectoryStream& operator=(DirectoryStream&&) = delete;

    int fd() const { return fd_.get(); }
    // The next entry, nullptr at the end, or the error that stopped the listing.
    Result<const dirent*> next();

  private:
    explicit DirectoryStream(UniqueFd fd);

    UniqueFd fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t filled_ = 0;
    std::size_t position_ = 0;
};

}  // namespace vesk
