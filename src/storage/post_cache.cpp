#include "storage/post_cache.hpp"

#include <sys/stat.h>

#include <unordered_set>

#include "platform/text.hpp"
#include "storage/directory.hpp"
#include "storage/file_tree.hpp"

namespace vesk {

namespace {

constexpr std::string_view kPostSuffix = ".post.json";
// Far beyond the kernel's timestamp step (one scheduler tick) and any lag of its coarse clock.
constexpr std::int64_t kSettleMillis = 1000;

std::int64_t millis_of(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool PostCache::FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           same_time(modified, other.modified) && same_time(changed, other.changed);
}

StorageResult<std::vector<SharedPost>> PostCache::read_all(const std::filesystem::path& directory,
                                                           const Clock& clock) {
    std::lock_guard lock(mutex_);
    if (directory != directory_) {
        entries_.clear();
        directory_ = directory;
    }
    return walk(directory, &clock);
}

StorageResult<std::vector<SharedPost>> PostCache::read_fresh(
    const std::filesystem::path& directory) {
    PostCache once;
    return once.walk(directory, nullptr);
}

// With a clock, settled files are kept for the next walk; without one nothing is kept.
StorageResult<std::vector<SharedPost>> PostCache::walk(const std::filesystem::path& directory,
                                                       const Clock* clock) {
    std::vector<SharedPost> posts;
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        entries_.clear();
        return posts;
    }
    auto stream = DirectoryStream::open(directory);
    if (!stream) return storage_failure(StorageError::io(stream.error()));
    // Taken before any file is examined, so that a file counts as settled only if it had
    // settled before its identity was read.
    const std::int64_t settled_before = clock ? clock->now_millis() - kSettleMillis : 0;

    std::unordered_set<std::string> present;
    std::string content;
    for (;;) {
        auto entry = stream->next();
        if (!entry) return storage_failure(StorageError::io(entry.error()));
        if (*entry == nullptr) break;
        const std::string_view name = (*entry)->d_name;
        if (!name.ends_with(kPostSuffix) || !is_valid_utf8(name)) continue;
        struct stat file {};
        if (::fstatat(stream->fd(), (*entry)->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(file.st_mode))
            continue;
        const FileIdentity identity{file.st_dev, file.st_ino, file.st_size, file.st_mtim,
                                    file.st_ctim};
        std::string key(name);
        if (auto known = entries_.find(key); known != entries_.end()) {
            if (known->second.identity == identity) {
                present.insert(std::move(key));
                if (known->second.post) posts.push_back(known->second.post);
                continue;
            }
            entries_.erase(known);
        }
        if (!read_file_at(stream->fd(), (*entry)->d_name, content)) continue;
        SharedPost post;
        if (auto parsed = post_from_json(content))
            post = std::make_shared<const Post>(std::move(*parsed));
        if (post) posts.push_back(post);
        // The content was read after the identity was taken; if the file changed in between,
        // its change time moved past `settled_before` and the next walk reads it again.
        if (clock && millis_of(identity.changed) < settled_before &&
            millis_of(identity.modified) < settled_before) {
            entries_.emplace(key, Entry{identity, std::move(post)});
            present.insert(std::move(key));
        }
    }
    std::erase_if(entries_, [&](const auto& entry) { return !present.contains(entry.first); });
    return posts;
}

}  // namespace vesk
