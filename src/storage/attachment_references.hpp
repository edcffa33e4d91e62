#pragma once

// How many posts and envelopes of one store carry each upload as an attachment, kept between
// uses so that a removal can tell whether another item still needs an upload without reading
// every post and envelope. The counts are those a fresh read of the two folders gives: both are
// brought up to date on every use (watched_folder.hpp), and a file is read again only when it
// may have changed. What is kept per item is the ids of its attachments, in place for the many
// items that carry a single upload.
//
// Safe to use from several threads; callers that hold the node state lock take this one after it.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "storage/entry_name.hpp"
#include "storage/name_table.hpp"
#include "storage/storage_error.hpp"
#include "storage/watched_folder.hpp"

namespace vesk {

class AttachmentReferences {
  public:
    explicit AttachmentReferences(const std::filesystem::path& store_root,
                                  FolderWatcher::Mode mode = FolderWatcher::Mode::Notified);
    AttachmentReferences(const AttachmentReferences&) = delete;
    AttachmentReferences& operator=(const AttachmentReferences&) = delete;

    // The number of posts and envelopes of the store that list the upload among their
    // attachments: regular files named as posts or envelopes (UTF-8 names) that can be read and
    // parsed. `Io` when a folder cannot be listed.
    StorageResult<std::size_t> count(std::string_view upload_id, const Clock& clock);

    // Brings the counts up to date, for a caller about to take a lock that others wait for: the
    // first use after a start reads every post and envelope, later ones what changed since.
    // True when this call made the first read.
    bool refresh(const Clock& clock);

    // The same without keeping anything: what a fresh read gives.
    static StorageResult<std::size_t> count_fresh(const std::filesystem::path& store_root,
                                                  std::string_view upload_id);

  private:
    // The attachment ids of one parsed item file, each once.
    using AttachmentIds = std::vector<EntryName>;
    using Parse = bool (*)(const std::string& content, AttachmentIds& ids);

    // One folder of items: posts or envelopes.
    struct ItemFolder {
        ItemFolder(FolderWatcher& watcher, std::filesystem::path path, std::string_view suffix,
                   Parse parse);

        const std::string_view suffix;
        const Parse parse;
        NameSet unread;  // names whose file changed
        // By file name, for the items that carry one upload and those that carry more.
        NameTable<EntryName> carrying_one;
        NameTable<AttachmentIds> carrying_more;
        WatchedFolder folder;

        // Takes the item out of the counts, as when its file changed or went.
        void uncount(const EntryName& name, AttachmentReferences& references);
    };

    StorageStatus refresh(ItemFolder& items, const FolderWatcher::Use& use, const Clock& clock);
    void counted(const EntryName& id, bool added);

    std::mutex mutex_;
    FolderWatcher watcher_;
    ItemFolder posts_;
    ItemFolder envelopes_;
    NameTable<std::size_t> counts_;  // by upload id, none zero
    std::atomic<bool> first_read_made_ = false;
};

}  // namespace vesk
