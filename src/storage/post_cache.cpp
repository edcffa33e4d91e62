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

bool newer_first(const std::shared_ptr<const PostKey>& a, const std::shared_ptr<const PostKey>& b) {
    return std::tie(b->created_at, b->id, b->file_name) <
           std::tie(a->created_at, a->id, a->file_name);
}

}  // namespace

PostKey key_of(const Post& post, std::string_view file_name) {
    return {EntryName(file_name), EntryName(post.id), post.created_at, post.author};
}

PostSnapshot::PostSnapshot(std::vector<std::shared_ptr<const PostKey>> newest_first)
    : newest_first_(std::move(newest_first)) {}

const std::string& PostSnapshot::state_hash() const {
    std::call_once(hashed_, [this] {
        std::string hashed;
        hashed.reserve(newest_first_.size() * 44);
        for (const auto& key : newest_first_ | std::views::reverse) {
            key->id.append_text_to(hashed);
            auto time = static_cast<std::uint64_t>(key->created_at);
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
    std::unordered_set<const PostKey*> gone;
    std::vector<std::shared_ptr<const PostKey>> arrived;
    for (const std::string& name : std::exchange(unread_, {})) {
        if (const auto earlier = posts_.find(EntryName(name)); earlier != posts_.end()) {
            gone.insert(earlier->get());
            posts_.erase(earlier);
        }
        const auto entry = folder_->entry(name);
        // Links are not posts.
        if (!entry || !entry->is_regular()) continue;
        const auto content = read_file_at(AT_FDCWD, folder_->entry_path(name).c_str());
        if (!content) continue;
        auto parsed = json::read<Post>(*content);
        if (!parsed) continue;
        auto key = std::make_shared<const PostKey>(key_of(*parsed, name));
        posts_.insert(key);
        arrived.push_back(std::move(key));
    }
    if (gone.empty() && arrived.empty()) return;

    // One merge of the kept posts with the sorted arrivals: linear in the posts held, however
    // many changed, where inserting them one at a time would move the whole order each time.
    std::ranges::sort(arrived, newer_first);
    auto kept = snapshot_->newest_first() |
                std::views::filter([&](const auto& key) { return !gone.contains(key.get()); });
    std::vector<std::shared_ptr<const PostKey>> merged;
    merged.reserve(posts_.size());
    std::ranges::merge(kept, arrived, std::back_inserter(merged), newer_first);
    snapshot_ = std::make_shared<const PostSnapshot>(std::move(merged));
}

StorageResult<SharedPostSnapshot> PostCache::fresh_snapshot(
    const std::filesystem::path& directory) {
    PostCache once(FolderWatcher::Mode::Listing);
    return once.snapshot(directory, system_clock());
}

}  // namespace vesk
