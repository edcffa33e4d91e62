#pragma once

// The parsed posts of one "zuno-posts" directory, kept between requests so that a listing does
// not read and parse every file again. It can never answer differently from a fresh read:
// every request still lists the directory and looks at every file, and a parsed post is reused
// only while its file is provably the one that was read. Files are told apart by device, inode,
// size, modification and change time. The change time cannot be set by anyone and moves with
// every write, but only in steps of the kernel's coarse clock, so a write in the same step as
// the last read could leave it unchanged: a post is therefore reused only when its file changed
// more than a second before the moment it was examined. Files written just now are read again
// until they have settled.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.hpp"
#include "storage/post_record.hpp"
#include "storage/storage_error.hpp"

namespace vesk {

using SharedPost = std::shared_ptr<const Post>;

class PostCache {
  public:
    // Every post in `directory` (regular files named "<anything>.post.json" with a UTF-8 name)
    // that can be read and parsed, in directory order. A missing directory holds no posts; one
    // that cannot be opened or listed is `Io`. Safe to call from several readers at once.
    StorageResult<std::vector<SharedPost>> read_all(const std::filesystem::path& directory,
                                                    const Clock& clock);

    // The same without keeping anything: what a fresh read gives.
    static StorageResult<std::vector<SharedPost>> read_fresh(
        const std::filesystem::path& directory);

  private:
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const FileIdentity& other) const;
    };
    struct Entry {
        FileIdentity identity;
        SharedPost post;  // null for a file that does not parse
    };

    StorageResult<std::vector<SharedPost>> walk(const std::filesystem::path& directory,
                                                const Clock* clock);

    std::mutex mutex_;
    std::filesystem::path directory_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vesk
