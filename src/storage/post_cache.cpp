/*
 * Keeps the keys of the posts in one folder, in memory and in a saved file, and hands them out as
 * unchanging snapshots ordered newest first. Each use refreshes the folder, whose callback
 * collects changed names in `unread_`; those files alone are read again, and `move_on` puts a new
 * snapshot in place of the current one. Snapshots name keys by bare pointer: a key that leaves
 * goes to the batch of the last snapshot naming it, to be freed once no reader can reach it.
 * `snapshot` and `save` hold `mutex_` throughout.
 */
#include "storage/post_cache.hpp"

#include <fcntl.h>

#include <algorithm>
#include <iterator>
#include <ranges>
#include <tuple>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "storage/file_tree.hpp"
#include "storage/name_table.hpp"
#include "storage/remembered_posts.hpp"

namespace vesk {

namespace {

constexpr std::string_view kPostSuffix = ".post.json";

bool is_post_name(std::string_view name) {
    return name.ends_with(kPostSuffix) && is_valid_utf8(name);
}

// The sides are swapped so that the larger comes first. The file name settles ties between two
// files with the same time and id, which keeps the order the same whichever was read first.
bool newer_first(const PostKey* a, const PostKey* b) {
    return std::tie(b->created_at, b->id, b->file_name) <
           std::tie(a->created_at, a->id, a->file_name);
}

}  // namespace

// Keys keep the address of the returned string, so a name must stay in place for as long as a
// snapshot shares the set.
const std::string& AuthorNames::intern(std::string_view author) {
    return *names_.emplace(author).first;
}

bool describes(const PostKey& key, const Post& post) {
    return key.created_at == post.created_at && *key.author == post.author &&
           key.id == EntryName(post.id);
}

RetiredKeys::~RetiredKeys() {
    // Batches form a chain, and letting each destroy the next would nest one destructor call per
    // batch. Taking `later` out before a batch goes leaves its own destructor nothing to follow.
    std::shared_ptr<RetiredKeys> next = std::move(later);
    // Only the last owner of a batch frees it, and none can come back once it is the last.
    while (next && next.use_count() == 1) next = std::move(next->later);
}

PostSnapshot::PostSnapshot(std::vector<const PostKey*> newest_first,
                           std::shared_ptr<const AuthorNames> authors)
    : newest_first_(std::move(newest_first)), authors_(std::move(authors)) {}

const std::string& PostSnapshot::state_hash() const {
    std::call_once(hashed_, [this] {
        std::string hashed;
        hashed.reserve(newest_first_.size() * 44);
        for (const auto& key : newest_first_ | std::views::reverse) {
            key->id.append_text_to(hashed);
            // The bytes are taken lowest first whatever the machine's own order: a time of 258
            // gives 2, 1 and six zeros.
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
    // Comes after the save, which still needs the keys. Snapshots do not free what they name, so
    // keys left unretired would never be freed.
    retire_every_key();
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
    // Filled completely before `describe` looks anything up, since an insertion may move the
    // values `find` points to.
    NameTable<const PostKey*> by_file_name;
    for (const PostKey* key : snapshot_->newest_first()) by_file_name.assign(key->file_name, key);
    const auto describe = [&](RememberedPostsWriter& writer, const std::string& name,
                              const EntryStat& stat, bool settled) {
        RememberedPost remembered{name, stat, settled, std::nullopt};
        std::string id;
        if (const PostKey* const* found = by_file_name.find(EntryName(name))) {
            const PostKey& key = **found;
            id = key.id.text();
            remembered.key = {id, key.created_at, *key.author};
        }
        writer.add(remembered);
    };
    return save_folder_entries(*folder_, use, clock, RememberedPostsWriter(), describe, saved_at_,
                               remembered_);
}

void PostCache::open_folder(const std::filesystem::path& directory) {
    folder_.reset();
    unread_.clear();
    // Has to come before `snapshot_` is replaced below, as the old snapshot is the only list of
    // the keys still to be freed.
    retire_every_key();
    snapshot_ = std::make_shared<const PostSnapshot>();
    folder_.emplace(watcher_, directory,
                    [this](const std::string& name, const EntryStat*, const EntryStat*) {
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
    NewKeys taken;
    const bool whole = read_remembered_posts(*bytes, [&](const RememberedPost& remembered) {
        if (!folder_->remember(remembered.name, remembered.stat, remembered.settled)) return;
        if (!remembered.settled) remembered_.unsettled();
        const auto& key = remembered.key;
        if (!key) return;
        taken.push_back(new_key(remembered.name, key->id, key->created_at, key->author));
    });
    remembered_.taken_back(whole);
    std::vector<const PostKey*> newest_first;
    newest_first.reserve(taken.size());
    for (const auto& key : taken) newest_first.push_back(key.get());
    std::ranges::sort(newest_first, newer_first);
    move_on(std::move(newest_first), std::move(taken), {});
}

StorageStatus PostCache::bring_up_to_date(const FolderWatcher::Use& use, const Clock& clock) {
    auto present = folder_->refresh(use, clock);
    if (!present) return storage_failure(present.error());
    if (!unread_.empty()) take_in_changes();
    return {};
}

void PostCache::take_in_changes() {
    NameSet changed;
    NewKeys arrived;
    for (const std::string& name : std::exchange(unread_, {})) {
        changed.add(EntryName(name), {});
        const auto entry = folder_->entry(name);
        // Links are not posts.
        if (!entry || !entry->is_regular()) continue;
        const auto content = read_file_at(AT_FDCWD, folder_->entry_path(name).c_str());
        if (!content) continue;
        auto parsed = json::read<Post>(*content);
        if (!parsed) continue;
        arrived.push_back(new_key(name, parsed->id, parsed->created_at, parsed->author));
    }
    // A rewritten post both leaves and arrives. With a, b and c held, b rewritten, c deleted and d
    // new, `changed` is {b, c, d}: a is kept, the old b and c leave, and the new b and d arrive.
    std::vector<const PostKey*> kept;
    std::vector<const PostKey*> leaving;
    kept.reserve(snapshot_->size());
    for (const PostKey* key : snapshot_->newest_first())
        (changed.contains(key->file_name) ? leaving : kept).push_back(key);
    // The current snapshot stays, and with it a state hash already worked out.
    if (leaving.empty() && arrived.empty()) return;

    // One merge of the kept posts with the sorted arrivals: linear in the posts held, however
    // many changed, where inserting them one at a time would move the whole order each time.
    std::vector<const PostKey*> arrivals;
    arrivals.reserve(arrived.size());
    for (const auto& key : arrived) arrivals.push_back(key.get());
    std::ranges::sort(arrivals, newer_first);
    std::vector<const PostKey*> merged;
    merged.reserve(kept.size() + arrivals.size());
    std::ranges::merge(kept, arrivals, std::back_inserter(merged), newer_first);
    move_on(std::move(merged), std::move(arrived), std::move(leaving));
}

std::unique_ptr<const PostKey> PostCache::new_key(std::string_view file_name, std::string_view id,
                                                  std::int64_t created_at,
                                                  std::string_view author) {
    return std::make_unique<const PostKey>(
        PostKey{EntryName(file_name), EntryName(id), created_at, &authors_->intern(author)});
}

void PostCache::move_on(std::vector<const PostKey*> newest_first, NewKeys arrived,
                        std::vector<const PostKey*> leaving) {
    // Whatever can fail comes first, this and the `reserve`: if either throws, `snapshot_` is
    // unchanged and `arrived` still owns its keys.
    auto next =
        std::shared_ptr<const PostSnapshot>(new PostSnapshot(std::move(newest_first), authors_));
    RetiredKeys& retired = *snapshot_->retired_;
    retired.keys.reserve(retired.keys.size() + leaving.size());
    // Nothing below allocates: the snapshots before `next` keep the leaving keys, and none after.
    for (const PostKey* key : leaving) retired.keys.emplace_back(key);
    for (auto& key : arrived) (void)key.release();  // the cache's now, through `next`
    // The link keeps keys alive for readers further back. When S1 gives way to S2 and S2 to S3, a
    // key dropped at the second step lies in the batch of S2; a reader of S1, which may name it
    // too, holds the batch of S1 and through `later` that of S2.
    retired.later = next->retired_;
    snapshot_ = std::move(next);
}

void PostCache::retire_every_key() {
    try {
        move_on({}, {}, snapshot_->newest_first());
    } catch (...) {
        // Without room to retire them the keys stay where they are, never freed: a reader may
        // still hold the snapshot that names them.
    }
}

StorageResult<SharedPostSnapshot> PostCache::fresh_snapshot(
    const std::filesystem::path& directory) {
    // Has no saved file, so nothing is taken back or written. When `once` goes, its destructor
    // moves the keys into the batch of the snapshot being returned, and they then live as long as
    // the caller holds it.
    PostCache once(FolderWatcher::Mode::Listing);
    return once.snapshot(directory, system_clock());
}

}  // namespace vesk
