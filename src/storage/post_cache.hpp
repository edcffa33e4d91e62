#pragma once

// The parsed posts of one "zuno-posts" directory, kept between requests in the order pages list
// them, so that a page neither reads and parses every file again nor sorts every post. It can
// never answer differently from a fresh read: the directory is brought up to date on every
// request (watched_folder.hpp), and a post is read again whenever its file may have changed.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.hpp"
#include "storage/post_record.hpp"
#include "storage/storage_error.hpp"
#include "storage/watched_folder.hpp"

namespace vesk {

using SharedPost = std::shared_ptr<const Post>;

// A parsed post and the name of the file it was read from.
struct CachedPost {
    std::string file_name;
    Post post;
};

// The readable posts of the directory at one moment, newest first: createdAt descending, then id
// descending, then (for posts alike in both, which only files written behind the node's back can
// be) file name descending. It never changes once made, so a request reads it without any lock
// while the cache goes on to newer snapshots.
class PostSnapshot {
  public:
    PostSnapshot() = default;
    explicit PostSnapshot(std::vector<std::shared_ptr<const CachedPost>> newest_first);

    std::size_t size() const { return newest_first_.size(); }
    // The post at `position` (below `size()`), counted from the newest.
    const Post& post_at(std::size_t position) const { return newest_first_[position]->post; }
    const std::vector<std::shared_ptr<const CachedPost>>& newest_first() const {
        return newest_first_;
    }
    // Every post, each keeping its part of the snapshot alive.
    std::vector<SharedPost> posts() const;

    // SHA-256 over every post's id and createdAt (8 bytes, little-endian), oldest first, in
    // URL-safe base64 without padding. Worked out on first use and kept with the snapshot.
    const std::string& state_hash() const;

  private:
    std::vector<std::shared_ptr<const CachedPost>> newest_first_;
    mutable std::once_flag hashed_;
    mutable std::string state_hash_;
};

using SharedPostSnapshot = std::shared_ptr<const PostSnapshot>;

class PostCache {
  public:
    explicit PostCache(FolderWatcher::Mode mode = FolderWatcher::Mode::Notified);

    // The posts in `directory` (regular files named "<anything>.post.json" with a UTF-8 name)
    // that can be read and parsed. A missing directory holds no posts; one that cannot be opened
    // or listed is `Io`. Safe to call from several readers at once; while no post changed, every
    // call hands out the same snapshot.
    StorageResult<SharedPostSnapshot> snapshot(const std::filesystem::path& directory,
                                               const Clock& clock);
    // The posts of `snapshot`, newest first.
    StorageResult<std::vector<SharedPost>> read_all(const std::filesystem::path& directory,
                                                    const Clock& clock);

    // The same without keeping anything: what a fresh read gives.
    static StorageResult<SharedPostSnapshot> fresh_snapshot(const std::filesystem::path& directory);

  private:
    // Reads the files named in `unread_` and makes the next snapshot from the current one, which
    // readers may still hold: what did not change is shared, not parsed or sorted again.
    void take_in_changes();

    std::mutex mutex_;
    FolderWatcher watcher_;
    std::optional<WatchedFolder> folder_;
    std::unordered_set<std::string> unread_;  // names whose file changed
    // By file name, viewed in the post's own copy of it.
    std::unordered_map<std::string_view, std::shared_ptr<const CachedPost>> posts_;
    SharedPostSnapshot snapshot_ = std::make_shared<const PostSnapshot>();
};

}  // namespace vesk
