#pragma once

// The posts of one "zuno-posts" directory, kept between requests in the order pages list them, so
// that a page neither reads and parses every file again nor sorts every post. Only what ordering,
// counting and filtering need is kept (the sort keys, the author and the file name); bodies and
// attachments stay on disk and are read for the posts of the page being answered, so memory does
// not grow with what posts say. It can never answer differently from a fresh read: the directory
// is brought up to date on every request (watched_folder.hpp), and a post is read again whenever
// its file may have changed. What it knew can outlive the node in a file (remembered_posts.hpp),
// so that a start parses only the posts whose file changed in between.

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
#include "storage/entry_name.hpp"
#include "storage/post_record.hpp"
#include "storage/remembered_entries.hpp"
#include "storage/storage_error.hpp"
#include "storage/watched_folder.hpp"

namespace vesk {

// What is kept of a post that parsed: where it sorts, whose it is and the file that holds it.
struct PostKey {
    EntryName file_name;
    EntryName id;
    std::int64_t created_at = 0;
    std::string author;

    bool operator==(const PostKey&) const = default;
};

// The key of a parsed post read from `file_name`.
PostKey key_of(const Post& post, std::string_view file_name);

// The readable posts of the directory at one moment, newest first: createdAt descending, then id
// descending, then (for posts alike in both, which only files written behind the node's back can
// be) file name descending. It never changes once made, so a request reads it without any lock
// while the cache goes on to newer snapshots.
class PostSnapshot {
  public:
    PostSnapshot() = default;
    explicit PostSnapshot(std::vector<std::shared_ptr<const PostKey>> newest_first);

    std::size_t size() const { return newest_first_.size(); }
    // The post at `position` (below `size()`), counted from the newest.
    const PostKey& key_at(std::size_t position) const { return *newest_first_[position]; }
    const std::vector<std::shared_ptr<const PostKey>>& newest_first() const {
        return newest_first_;
    }

    // SHA-256 over every post's id and createdAt (8 bytes, little-endian), oldest first, in
    // URL-safe base64 without padding. Worked out on first use and kept with the snapshot.
    const std::string& state_hash() const;

  private:
    std::vector<std::shared_ptr<const PostKey>> newest_first_;
    mutable std::once_flag hashed_;
    mutable std::string state_hash_;
};

using SharedPostSnapshot = std::shared_ptr<const PostSnapshot>;

class PostCache {
  public:
    // With a `saved_at` path, what the cache knew of the posts is saved there (see `save`) and
    // taken back by the first snapshot after a restart, which then reads again only the posts
    // whose file changed in between. The file must lie outside the posts folder.
    explicit PostCache(FolderWatcher::Mode mode = FolderWatcher::Mode::Notified,
                       std::filesystem::path saved_at = {});
    // Saves, as a stopping node must (see `save`).
    ~PostCache();
    PostCache(const PostCache&) = delete;
    PostCache& operator=(const PostCache&) = delete;

    // The posts in `directory` (regular files named "<anything>.post.json" with a UTF-8 name)
    // that can be read and parsed. A missing directory holds no posts; one that cannot be opened
    // or listed is `Io`. Safe to call from several readers at once; while no post changed, every
    // call hands out the same snapshot.
    StorageResult<SharedPostSnapshot> snapshot(const std::filesystem::path& directory,
                                               const Clock& clock);
    // The same without keeping anything: what a fresh read gives.
    static StorageResult<SharedPostSnapshot> fresh_snapshot(const std::filesystem::path& directory);

    // Brings the posts up to date and, when the file would tell the next start more than the one
    // in place (posts changed, or posts not vouched for may have settled), replaces the file at
    // `saved_at` with what the cache knows of them. Nothing for a cache that never read the
    // posts. A failure costs only time: the next start reads what the file does not vouch for.
    StorageStatus save(const Clock& clock);

  private:
    // Starts watching `directory` afresh, from what the file at `saved_at_` says of it.
    void open_folder(const std::filesystem::path& directory);
    void take_saved();
    StorageStatus bring_up_to_date(const FolderWatcher::Use& use, const Clock& clock);
    // Reads the files named in `unread_` and makes the next snapshot from the current one, which
    // readers may still hold: what did not change is shared, not parsed or sorted again.
    void take_in_changes();

    std::mutex mutex_;
    const std::filesystem::path saved_at_;
    RememberedState remembered_;  // what the file at `saved_at_` vouches for
    FolderWatcher watcher_;
    std::optional<WatchedFolder> folder_;
    std::unordered_set<std::string> unread_;  // names whose file changed
    // By file name (the key's own), found by name.
    struct ByFileName {
        using is_transparent = void;
        static const EntryName& name_of(const EntryName& name) { return name; }
        static const EntryName& name_of(const std::shared_ptr<const PostKey>& key) {
            return key->file_name;
        }
        std::size_t operator()(const auto& item) const { return name_of(item).hash(); }
        bool operator()(const auto& a, const auto& b) const { return name_of(a) == name_of(b); }
    };
    std::unordered_set<std::shared_ptr<const PostKey>, ByFileName, ByFileName> posts_;
    SharedPostSnapshot snapshot_ = std::make_shared<const PostSnapshot>();
};

}  // namespace vesk
