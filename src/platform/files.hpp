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

// `replace_atomically` in its three steps, for a replacement that must happen under a lock: the
// flushes can wait on the disk's journal for far longer than the rename, so the temporary is
// written and flushed before the lock is taken and the directory is flushed after it is let go.
// A temporary that never became the target is removed when its replacement goes.
class StagedReplacement {
  public:
    // Writes and flushes the temporary.
    static OsResult<StagedReplacement> stage(const FileSystem& file_system,
                                             std::filesystem::path target, std::string_view bytes,
                                             mode_t mode, std::filesystem::path temporary);
    StagedReplacement(StagedReplacement&& other) noexcept;
    StagedReplacement& operator=(StagedReplacement&& other) noexcept;
    ~StagedReplacement();

    // Renames the temporary over the target, once.
    OsStatus put_in_place();
    // Flushes the target's directory, so that the rename outlives a crash.
    OsStatus make_durable() const;

  private:
    StagedReplacement(const FileSystem& file_system, std::filesystem::path target,
                      std::filesystem::path temporary)
        : file_system_(&file_system),
          target_(std::move(target)),
          temporary_(std::move(temporary)) {}
    void discard();

    const FileSystem* file_system_;
    std::filesystem::path target_;
    std::filesystem::path temporary_;  // empty once renamed or discarded
};

}  // namespace vesk
