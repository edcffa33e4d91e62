#pragma once

// Whole-buffer reads and writes on descriptors, and replacing a file so that a reader or a crash
// sees either the old content or the new, never a mix. Every failure carries the operating
// system's message for the step that failed (`last_os_error`), or its error number (`OsError`)
// where the writes go through a `FileSystem`.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_system.hpp"
#include "platform/result.hpp"

namespace vesk {

// Writes every byte at the descriptor's position, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);
// The same at `position` through `file_system`, leaving the descriptor's position alone.
OsStatus write_all_at(const FileSystem& file_system, int fd, std::string_view bytes,
                      std::uint64_t position);

// Everything from the descriptor's position to the end of the file. Reads until end of file rather
// than trusting the reported size, which kernel attribute files misstate and writers may change.
Result<std::string> read_all(int fd);

// Takes an exclusive lock (flock) on the open file, waiting as long as another open file holds
// one. The lock lasts until every descriptor of this open file is closed, however its holder ends.
Status wait_for_exclusive_lock(int fd);

// Writes `bytes` to `temporary` (created with `mode`, less the umask), flushes it to stable
// storage, renames it over `target` and flushes the directory, so the rename itself is durable.
// `temporary` must lie in the target's directory. A temporary that a failure keeps from becoming
// the target is removed. Every step goes through `file_system`.
OsStatus replace_atomically(const FileSystem& file_system, const std::filesystem::path& target,
                            std::string_view bytes, mode_t mode,
                            const std::filesystem::path& temporary);
// The same on the operating system's file system, failing with the message.
Status replace_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                          const std::filesystem::path& temporary);

}  // namespace vesk
