#pragma once

// The parsed posts of one "zuno-posts" directory, kept between requests so that a listing does
// not read and parse every file again. It can never answer differently from a fresh read: the
// directory is brought up to date on every request (watched_folder.hpp), and a post is read
// again whenever its file may have changed.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.hpp"
#include "storage/post_record.hpp"
#include "storage/storage_error.hpp"
#include "storage/watched_folder.hpp"

namespace vesk {

using SharedPost = std::shared_ptr<const Post>;

class PostCache {
  public:
    explicit PostCache(FolderWatcher::Mode mode = FolderWatcher::Mode::Notified);

    // Every post in `directory` (regular files named "<anything>.post.json" with a UTF-8 name)
    // that can be read and parsed. A missing directory holds no posts; one that cannot be opened
    // or listed is `Io`. Safe to call from several readers at once.
    StorageResult<std::vector<SharedPost>> read_all(const std::filesystem::path& directory,
                                                    const Clock& clock);

    // The same without keeping anything: what a fresh read gives.
    static StorageResult<std::vector<SharedPost>> read_fresh(
        const std::filesystem::path& directory);

  private:
    std::mutex mutex_;
    FolderWatcher watcher_;
    std::optional<WatchedFolder> folder_;
    std::unordered_set<std::string> unread_;             // names whose file changed
    std::unordered_map<std::string, SharedPost> posts_;  // by file name
};

}  // namespace vesk
