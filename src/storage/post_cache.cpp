#include "storage/post_cache.hpp"

#include <fcntl.h>

#include <algorithm>
#include <iterator>
#include <ranges>
#include <tuple>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "storage/file_tree.hpp"

namespace vesk {

namespace {

constexpr std::string_view kPostSuffix = ".post.json";

bool is_post_name(std::string_view name) {
    return name.ends_with(kPostSuffix) && is_valid_utf8(name);
}

bool newer_first(const std::shared_ptr<const CachedPost>& a,
                 const std::shared_ptr<const CachedPost>& b) {
    return std::tie(b->post.created_at, b->post.id, b->file_name) <
           std::tie(a->post.created_at, a->post.id, a->file_name);
}

}  // namespace

PostSnapshot::PostSnapshot(std::vector<std::shared_ptr<const CachedPost>> newest_first)
    : newest_first_(std::move(newest_first)) {}

std::vector<SharedPost> PostSnapshot::posts() const {
    std::vector<SharedPost> posts;
    posts.reserve(newest_first_.size());
    for (const auto& cached : newest_first_) posts.emplace_back(cached, &cached->post);
    return posts;
}

const std::string& PostSnapshot::state_hash() const {
    std::call_once(hashed_, [this] {
        std::string hashed;
        hashed.reserve(newest_first_.size() * 44);
        for (const auto& cached : newest_first_ | std::views::reverse) {
            hashed += cached->post.id;
            auto time = static_cast<std::uint64_t>(cached->post.created_at);
            for (int byte = 0; byte < 8; ++byte, time >>= 8)
                hashed.push_back(static_cast<char>(time & 0xff));
        }
        state_hash_ = base64url_encode(sha256(hashed));
    });
    return state_hash_;
}

PostCache::PostCache(FolderWatcher::Mode mode) : watcher_(mode) {}

StorageResult<SharedPostSnapshot> PostCache::snapshot(const std::filesystem::path& directory,
                                                      const Clock& clock) {
    std::lock_guard lock(mutex_);
    if (!folder_ || folder_->path() != directory) {
        folder_.reset();
        posts_.clear();
        unread_.clear();
        snapshot_ = std::make_shared<const PostSnapshot>();
        folder_.emplace(watcher_, directory, [this](const std::string& name, const EntryStat*) {
            if (is_post_name(name)) unread_.insert(name);
        });
    }
    auto present = folder_->refresh(watcher_.begin_use(), clock);
    if (!present) return storage_failure(present.error());
    if (!unread_.empty()) take_in_changes();
    return snapshot_;
}

void PostCache::take_in_changes() {
    std::unordered_set<const CachedPost*> gone;
    std::vector<std::shared_ptr<const CachedPost>> arrived;
    std::string content;
    for (const std::string& name : std::exchange(unread_, {})) {
        if (const auto earlier = posts_.find(name); earlier != posts_.end()) {
            gone.insert(earlier->second.get());
            posts_.erase(earlier);
        }
        const auto entry = folder_->entries().find(name);
        // Links are not posts.
        if (entry == folder_->entries().end() || !entry->second.stat.is_regular()) continue;
        if (!read_file_at(AT_FDCWD, folder_->entry_path(name).c_str(), content)) continue;
        auto parsed = json::read<Post>(content);
        if (!parsed) continue;
        auto cached = std::make_shared<const CachedPost>(name, std::move(*parsed));
        posts_.emplace(cached->file_name, cached);
        arrived.push_back(std::move(cached));
    }
    if (gone.empty() && arrived.empty()) return;

    // One merge of the kept posts with the sorted arrivals: linear in the posts held, however
    // many changed, where inserting them one at a time would move the whole order each time.
    std::ranges::sort(arrived, newer_first);
    auto kept = snapshot_->newest_first() | std::views::filter([&](const auto& cached) {
                    return !gone.contains(cached.get());
                });
    std::vector<std::shared_ptr<const CachedPost>> merged;
    merged.reserve(posts_.size());
    std::ranges::merge(kept, arrived, std::back_inserter(merged), newer_first);
    snapshot_ = std::make_shared<const PostSnapshot>(std::move(merged));
}

StorageResult<std::vector<SharedPost>> PostCache::read_all(const std::filesystem::path& directory,
                                                           const Clock& clock) {
    auto current = snapshot(directory, clock);
    if (!current) return storage_failure(current.error());
    return (*current)->posts();
}

StorageResult<SharedPostSnapshot> PostCache::fresh_snapshot(
    const std::filesystem::path& directory) {
    PostCache once(FolderWatcher::Mode::Listing);
    return once.snapshot(directory, system_clock());
}

}  // namespace vesk
