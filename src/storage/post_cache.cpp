#include "storage/post_cache.hpp"

#include <fcntl.h>

#include <algorithm>
#include <iterator>
#include <ranges>
#include <tuple>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "storage/file_tree.hpp"
#include "storage/remembered_posts.hpp"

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

PostCache::PostCache(FolderWatcher::Mode mode, std::filesystem::path saved_at)
    : saved_at_(std::move(saved_at)), watcher_(mode) {}

PostCache::~PostCache() {
    (void)save(system_clock());
}

StorageResult<SharedPostSnapshot> PostCache::snapshot(const std::filesystem::path& directory,
                                                      const Clock& clock) {
    std::lock_guard lock(mutex_);
    if (!folder_ || folder_->path() != directory) open_folder(directory);
    if (auto current = bring_up_to_date(watcher_.begin_use(), clock); !current)
        return storage_failure(current.error());
    return snapshot_;
}

StorageStatus PostCache::save(const Clock& clock) {
    std::lock_guard lock(mutex_);
    if (saved_at_.empty() || !folder_) return {};
    const FolderWatcher::Use use = watcher_.begin_use();
    if (auto current = bring_up_to_date(use, clock); !current) return current;
    if (!remembered_.worth_saving()) return {};
    const auto describe = [&](RememberedPostsWriter& writer, const std::string& name,
                              const EntryStat& stat, bool settled) {
        RememberedPost remembered{name, stat, settled, std::nullopt};
        std::string id;
        if (const auto found = posts_.find(EntryName(name)); found != posts_.end()) {
            const PostKey& key = **found;
            id = key.id.text();
            remembered.key = {id, key.created_at, key.author};
        }
        writer.add(remembered);
    };
    return save_folder_entries(*folder_, use, clock, RememberedPostsWriter(), describe, saved_at_,
                               remembered_);
}

void PostCache::open_folder(const std::filesystem::path& directory) {
    folder_.reset();
    posts_.clear();
    unread_.clear();
    snapshot_ = std::make_shared<const PostSnapshot>();
    folder_.emplace(watcher_, directory, [this](const std::string& name, const EntryStat*) {
        remembered_.changed();
        if (is_post_name(name)) unread_.insert(name);
    });
    remembered_.forget();
    take_saved();
}

void PostCache::take_saved() {
    if (saved_at_.empty()) return;
    const auto bytes = read_file_at(AT_FDCWD, saved_at_.c_str());
    if (!bytes) return;
    std::vector<std::shared_ptr<const PostKey>> newest_first;
    const bool whole = read_remembered_posts(*bytes, [&](const RememberedPost& remembered) {
        if (!folder_->remember(remembered.name, remembered.stat, remembered.settled)) return;
        if (!remembered.settled) remembered_.unsettled();
        const auto& key = remembered.key;
        if (!key) return;
        auto kept =
            std::make_shared<const PostKey>(PostKey{EntryName(remembered.name), EntryName(key->id),
                                                    key->created_at, std::string(key->author)});
        posts_.insert(kept);
        newest_first.push_back(std::move(kept));
    });
    remembered_.taken_back(whole);
    std::ranges::sort(newest_first, newer_first);
    snapshot_ = std::make_shared<const PostSnapshot>(std::move(newest_first));
}

StorageStatus PostCache::bring_up_to_date(const FolderWatcher::Use& use, const Clock& clock) {
    auto present = folder_->refresh(use, clock);
    if (!present) return storage_failure(present.error());
    if (!unread_.empty()) take_in_changes();
    return {};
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
