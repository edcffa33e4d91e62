#include "storage/post_cache.hpp"

#include <fcntl.h>

#include "platform/text.hpp"
#include "storage/file_tree.hpp"

namespace vesk {

namespace {

constexpr std::string_view kPostSuffix = ".post.json";

bool is_post_name(std::string_view name) {
    return name.ends_with(kPostSuffix) && is_valid_utf8(name);
}

}  // namespace

PostCache::PostCache(FolderWatcher::Mode mode) : watcher_(mode) {}

StorageResult<std::vector<SharedPost>> PostCache::read_all(const std::filesystem::path& directory,
                                                           const Clock& clock) {
    std::lock_guard lock(mutex_);
    if (!folder_ || folder_->path() != directory) {
        folder_.reset();
        posts_.clear();
        unread_.clear();
        folder_.emplace(watcher_, directory, [this](const std::string& name, const EntryStat*) {
            if (is_post_name(name)) unread_.insert(name);
        });
    }
    auto present = folder_->refresh(watcher_.begin_use(), clock);
    if (!present) return storage_failure(present.error());

    std::string content;
    for (const std::string& name : std::exchange(unread_, {})) {
        posts_.erase(name);
        const auto entry = folder_->entries().find(name);
        // Links are not posts.
        if (entry == folder_->entries().end() || !entry->second.stat.is_regular()) continue;
        if (!read_file_at(AT_FDCWD, folder_->entry_path(name).c_str(), content)) continue;
        if (auto parsed = post_from_json(content))
            posts_.emplace(name, std::make_shared<const Post>(std::move(*parsed)));
    }
    std::vector<SharedPost> posts;
    posts.reserve(posts_.size());
    for (const auto& [name, post] : posts_) posts.push_back(post);
    return posts;
}

StorageResult<std::vector<SharedPost>> PostCache::read_fresh(
    const std::filesystem::path& directory) {
    PostCache once(FolderWatcher::Mode::Listing);
    return once.read_all(directory, system_clock());
}

}  // namespace vesk
