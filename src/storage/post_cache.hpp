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

// The authors of a cache's posts, one copy of each name however many posts it wrote. A name once
// taken is kept for as long as the cache or one of its snapshots lives: keys point to it, and
// readers follow those pointers without any lock while the cache takes in new names.
class AuthorNames {
  public:
    const std::string& intern(std::string_view author);

  private:
    std::unordered_set<std::string> names_;
};

// What is kept of a post that parsed: where it sorts, whose it is and the file that holds it.
struct PostKey {
    EntryName file_name;
    EntryName id;
    std::int64_t created_at = 0;
    const std::string* author = nullptr;  // in the `AuthorNames` of the cache that made the key
};

// Whether `key` is still what `post`, read from the key's file, says.
bool describes(const PostKey& key, const Post& post);

// Keys that left the newest snapshot, kept until no snapshot that may hold them is left: each
// snapshot holds the keys retired when the snapshot after it was made, and through `later` every
// batch retired after that.
struct RetiredKeys {
    RetiredKeys() = default;
    RetiredKeys(const RetiredKeys&) = delete;
    RetiredKeys& operator=(const RetiredKeys&) = delete;
    // Lets go of the batches after this one a link at a time: a snapshot held across many
    // changes would otherwise free a long chain by recursion.
    ~RetiredKeys();

    std::vector<std::unique_ptr<const PostKey>> keys;
    std::shared_ptr<RetiredKeys> later;
};

// The readable posts of the directory at one moment, newest first: createdAt descending, then id
// descending, then (for posts alike in both, which only files written behind the node's back can
// be) file name descending. It never changes once made, so a request reads it without any lock
// while the cache goes on to newer snapshots. A key that did not change is the same object in
// every snapshot that holds it.
class PostSnapshot {
  public:
    PostSnapshot() = default;

    std::size_t size() const { return newest_first_.size(); }
    // The post at `position` (below `size()`), counted from the newest.
    const PostKey& key_at(std::size_t position) const { return *newest_first_[position]; }
    const std::vector<const PostKey*>& newest_first() const { return newest_first_; }

    // SHA-256 over every post's id and createdAt (8 bytes, little-endian), oldest first, in
    // URL-safe base64 without padding. Worked out on first use and kept with the snapshot.
    const std::string& state_hash() const;

  private:
    friend class PostCache;
    PostSnapshot(std::vector<const PostKey*> newest_first,
                 std::shared_ptr<const AuthorNames> authors);

    std::vector<const PostKey*> newest_first_;
    std::shared_ptr<const AuthorNames> authors_;
    // Filled by the cache when it moves on from this snapshot; never read by readers.
    std::shared_ptr<RetiredKeys> retired_ = std::make_shared<RetiredKeys>();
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
    // Keys not yet in any snapshot, freed with the vector unless a snapshot takes them.
    using NewKeys = std::vector<std::unique_ptr<const PostKey>>;
    std::unique_ptr<const PostKey> new_key(std::string_view file_name, std::string_view id,
                                           std::int64_t created_at, std::string_view author);
    // Makes the newest snapshot of `newest_first`, whose keys are those of the current snapshot
    // but `leaving`, and `arrived`. The leaving keys are retired with the current snapshot. A
    // failure (for want of memory) changes nothing.
    void move_on(std::vector<const PostKey*> newest_first, NewKeys arrived,
                 std::vector<const PostKey*> leaving);
    // Retires every key, for a cache that lets go of its folder or goes: a snapshot handed out
    // may outlive the cache.
    void retire_every_key();

    std::mutex mutex_;
    const std::filesystem::path saved_at_;
    RememberedState remembered_;  // what the file at `saved_at_` vouches for
    FolderWatcher watcher_;
    std::optional<WatchedFolder> folder_;
    std::unordered_set<std::string> unread_;  // names whose file changed
    const std::shared_ptr<AuthorNames> authors_ = std::make_shared<AuthorNames>();
    // The keys of the newest snapshot belong to the cache, and go to its retired keys when they
    // leave it (see `RetiredKeys`): one pointer per post in each snapshot, and no other table.
    std::shared_ptr<const PostSnapshot> snapshot_ = std::make_shared<const PostSnapshot>();
};

}  // namespace vesk
