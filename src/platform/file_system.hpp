#pragma once

// The file operations that change what lies on disk, behind one narrow interface, so that a test
// can make any of them fail as a full or failing disk would (no room, an I/O error, a write cut
// short) and see what the code above makes of it. The node itself always uses
// `real_file_system()`. Reads, listings and locks are not here: they change nothing on disk.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace vesk {

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // open(2) of `path` with `flags` (close-on-exec is always added) and, for a created file,
    // `mode` less the umask.
    virtual OsResult<UniqueFd> open(const std::filesystem::path& path, int flags,
                                    mode_t mode = 0) const = 0;
    // One pwrite(2) of `bytes` at `position`: it may write fewer bytes than given, and returns how
    // many it wrote.
    virtual OsResult<std::size_t> write_at(int fd, std::string_view bytes,
                                           std::uint64_t position) const = 0;
    // Flushes the file's data and attributes (fsync(2)), or its data and only what is needed to
    // read it back (fdatasync(2)), to stable storage.
    virtual OsStatus sync(int fd) const = 0;
    virtual OsStatus sync_data(int fd) const = 0;
    virtual OsStatus truncate(int fd, std::uint64_t size) const = 0;
    virtual OsStatus rename(const std::filesystem::path& from,
                            const std::filesystem::path& to) const = 0;
    // unlink(2).
    virtual OsStatus remove(const std::filesystem::path& path) const = 0;
    // mkdir(2) of one directory, `mode` less the umask.
    virtual OsStatus make_directory(const std::filesystem::path& path, mode_t mode) const = 0;
};

// The operating system's file system. Interrupted calls are retried.
const FileSystem& real_file_system();

}  // namespace vesk
