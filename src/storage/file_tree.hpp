#pragma once

// File-level primitives of the stores: measuring trees, replacing files atomically, reading small
// files and creating directories.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_system.hpp"
#include "platform/files.hpp"
#include "platform/result.hpp"
#include "storage/storage_error.hpp"

namespace vesk {

// Sum of the sizes of all regular files under `path` (links followed, a linked directory is
// descended once per descent path). A regular file gives its own size; anything absent or of
// another kind gives 0. A directory that cannot be read is `Io`. Saturates at 2^64-1.
StorageResult<std::uint64_t> stored_size(const std::filesystem::path& path);

// Sizes of the regular files that sit directly or in real subdirectories under `path`; links
// count nothing and are not entered. This is what removing the tree frees.
StorageResult<std::uint64_t> removable_size(const std::filesystem::path& path);

// Replaces `path` with `bytes` through a temporary beside it ("<name>.tmp", or "<name>.data.tmp"
// for a name without extension), flushed to stable storage before the rename, so that the target
// always holds either its previous or its complete new content. A failure leaves no temporary.
StorageStatus write_atomically(const FileSystem& file_system, const std::filesystem::path& path,
                               std::string_view bytes);

// The temporary name `write_atomically` uses for `path`.
std::filesystem::path atomic_temporary_path(const std::filesystem::path& path);

// `write_atomically` for a change made under the node state lock, in the steps of a
// `StagedReplacement`: the temporary is written and flushed here, before the lock is taken. It is
// named apart from `write_atomically`'s ("<id>.staged.json.tmp" for "<id>.json"), so that a write
// under the lock never meets it. No two replacements of one file may be staged at once, which the
// caller sees to: a new item's name is its own, and an upload's record is staged only under the
// upload's lock.
StorageResult<StagedReplacement> stage_replacement(const FileSystem& file_system,
                                                   const std::filesystem::path& path,
                                                   std::string_view bytes);

// Removes the file at `path`; one that is already gone counts as removed.
StorageStatus remove_file_if_present(const FileSystem& file_system,
                                     const std::filesystem::path& path);

// Creates `path` and its missing parents (mode 0777 before umask).
StorageStatus create_directory_tree(const FileSystem& file_system,
                                    const std::filesystem::path& path);

// The whole content of a file relative to an open directory; a file that cannot be opened or read
// is `Io`.
StorageResult<std::string> read_file_at(int directory_fd, const char* name);

}  // namespace vesk
