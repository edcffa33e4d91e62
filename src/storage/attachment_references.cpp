/*
 * Counts how many posts and envelopes in a store carry a given attachment id, without reading
 * every item again at each question. Each item folder gathers the names its watcher reports as
 * changed, and a count first re-reads just those items, then looks the id up. Per item the ids it
 * last contributed are remembered, so a changed or vanished item can be taken out of the totals
 * before its new content goes in. The public `count` takes the mutex that guards all of this; the
 * private helpers rely on it being held.
 */
#include "storage/attachment_references.hpp"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "platform/text.hpp"
#include "storage/envelope_record.hpp"
#include "storage/file_tree.hpp"
#include "storage/post_record.hpp"

namespace vesk {

namespace {

template <class Attachments>
void collect_ids(const Attachments& attachments, std::vector<EntryName>& ids) {
    // The caller reuses `ids` from item to item, even after moving from it, so it is emptied
    // first. Removing duplicates makes the totals count items, not mentions: attachments b, a, b
    // become a, b, and each adds one.
    ids.clear();
    for (const auto& attachment : attachments) ids.emplace_back(attachment.id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    ids.shrink_to_fit();
}

// A quoted post's attachments live on the node that holds the quoted post, so only the post's
// own ones count.
bool post_attachment_ids(const std::string& content, std::vector<EntryName>& ids) {
    auto post = json::read<Post>(content);
    if (!post) return false;
    collect_ids(post->attachments, ids);
    return true;
}

bool envelope_attachment_ids(const std::string& content, std::vector<EntryName>& ids) {
    auto envelope = json::read<Envelope>(content);
    if (!envelope) return false;
    collect_ids(envelope->attachments, ids);
    return true;
}

}  // namespace

// The callback captures `this`, so an ItemFolder has to stay at the address where it was built. It
// only notes the name; reading waits for `refresh`.
AttachmentReferences::ItemFolder::ItemFolder(FolderWatcher& watcher, std::filesystem::path path,
                                             std::string_view suffix, Parse parse)
    : suffix(suffix),
      parse(parse),
      folder(watcher, std::move(path),
             [this](const std::string& name, const EntryStat*, const EntryStat*) {
                 if (name.ends_with(this->suffix) && is_valid_utf8(name))
                     unread.add(EntryName(name), {});
             }) {}

AttachmentReferences::AttachmentReferences(const std::filesystem::path& store_root,
                                           FolderWatcher::Mode mode)
    : watcher_(mode),
      posts_(watcher_, store_root / "zuno-posts", ".post.json", post_attachment_ids),
      envelopes_(watcher_, store_root / "mivo-envelopes", ".envelope.json",
                 envelope_attachment_ids) {}

StorageResult<std::size_t> AttachmentReferences::count(std::string_view upload_id,
                                                       const Clock& clock) {
    std::lock_guard lock(mutex_);
    const FolderWatcher::Use use = watcher_.begin_use();
    for (ItemFolder* items : {&posts_, &envelopes_})
        if (auto refreshed = refresh(*items, use, clock); !refreshed)
            return storage_failure(refreshed.error());
    const std::size_t* found = counts_.find(EntryName(upload_id));
    return found ? *found : 0;
}

// The empty id is passed only to make `count` bring the totals up to date; the number it returns
// is not used.
bool AttachmentReferences::refresh(const Clock& clock) {
    // A failed read is tried again by the next use; of callers that came at once, one alone
    // reports the first read.
    if (!count({}, clock)) return false;
    bool was_read = false;
    return first_read_made_.compare_exchange_strong(was_read, true, std::memory_order_acq_rel);
}

// A new object starts with no totals, so this one question reads the items of both folders and
// shares nothing with a long-lived instance.
StorageResult<std::size_t> AttachmentReferences::count_fresh(
    const std::filesystem::path& store_root, std::string_view upload_id) {
    AttachmentReferences once(store_root, FolderWatcher::Mode::Listing);
    return once.count(upload_id, system_clock());
}

StorageStatus AttachmentReferences::refresh(ItemFolder& items, const FolderWatcher::Use& use,
                                            const Clock& clock) {
    // A missing folder holds no items; its entries are forgotten and so reported as changed.
    if (auto present = items.folder.refresh(use, clock); !present)
        return storage_failure(present.error());
    AttachmentIds ids;
    // Taken only after the folder refresh succeeded, so names noted before a failure stay queued
    // for the next use.
    const NameSet unread = std::exchange(items.unread, {});
    unread.for_each([&](const EntryName& key, std::monostate) {
        // Comes before every early return below, so an item that was removed, became a link or no
        // longer parses stops counting. For an item going from a, b to b, c, a and b drop by one,
        // then b and c rise by one.
        items.uncount(key, *this);
        const std::string name = key.text();
        const auto entry = items.folder.entry(name);
        // Links are not items, as for every listing of posts and envelopes.
        if (!entry || !entry->is_regular()) return;
        const auto content = read_file_at(AT_FDCWD, items.folder.entry_path(name).c_str());
        if (!content || !items.parse(*content, ids) || ids.empty()) return;
        for (const EntryName& id : ids) counted(id, true);
        if (ids.size() == 1) {
            items.carrying_one.assign(key, std::move(ids.front()));
        } else {
            items.carrying_more.assign(key, std::move(ids));
        }
    });
    return {};
}

void AttachmentReferences::ItemFolder::uncount(const EntryName& name,
                                               AttachmentReferences& references) {
    // An item sits in at most one of the two maps. The pointer found leads into the map, so the
    // totals are lowered before the entry is erased.
    if (const EntryName* id = carrying_one.find(name)) {
        references.counted(*id, false);
        carrying_one.erase(name);
    } else if (const AttachmentIds* ids = carrying_more.find(name)) {
        for (const EntryName& carried : *ids) references.counted(carried, false);
        carrying_more.erase(name);
    }
}

void AttachmentReferences::counted(const EntryName& id, bool added) {
    if (added) {
        ++counts_.at_or_add(id);
        return;
    }
    std::size_t* count = counts_.find(id);
    if (!count) return;  // not while its item is counted
    // Dropping ids at zero keeps the map to ids still carried, and `count` reads a missing id as
    // 0.
    if (--*count == 0) counts_.erase(id);
}

}  // namespace vesk
