#pragma once

// The entries of one directory, kept in memory between uses and brought up to date on every use,
// so that what is derived from them (sizes, parsed records, parsed posts) never differs from a
// fresh look at the directory.
//
// On a local filesystem the kernel tells us which names changed (inotify): it queues the event
// inside the very system call that changed the entry, so everything finished before a use is
// known to that use, and an entry is examined again only when it was named. Listing a folder of
// 100,000 entries and stat'ing each costs about a second on a small virtual machine; reading the
// queue costs one system call. Without notifications (a network or user-space filesystem, or no
// inotify instance left) every use lists the directory and compares each entry's identity:
// device, inode, size, modification and change time. The change time cannot be set by anyone and
// moves with every write, but only in steps of the kernel's coarse clock, so a write in the same
// step as our look could leave every time unchanged: an identity is trusted only when the entry
// had not changed for a second when it was examined. The same rule applies when notifications
// were lost (queue overflow) or the directory was replaced.
//
// What notifications cannot see: a file changed through a second hard link that was created
// after we looked, from outside the folder (the kernel reports a write to the folder the writer
// opened it through), and content written through a shared memory mapping without a close. The
// node creates neither. A folder that keeps only the identity of its subdirectories (see
// `DirectoryStats`) does not see a filesystem mounted over one of them while it is watched.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.hpp"
#include "platform/unique_fd.hpp"
#include "storage/entry_name.hpp"
#include "storage/name_table.hpp"
#include "storage/storage_error.hpp"

namespace vesk {

class WatchedFolder;

// An exact sum of sizes: no number of 64-bit sizes a store can hold overflows it.
__extension__ typedef unsigned __int128 ByteTotal;

// One directory entry as lstat describes it.
struct EntryStat {
    mode_t mode = 0;
    std::uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t links = 0;
    timespec modified{};
    timespec changed{};

    static EntryStat of(const struct stat& info);
    bool same_file_as(const EntryStat& other) const;
    bool is_regular() const { return S_ISREG(mode); }
    bool is_directory() const { return S_ISDIR(mode); }
    bool is_link() const { return S_ISLNK(mode); }
    // A regular file with a single name: the only kind of entry whose changes always reach the
    // folder's notifications. Every other entry is looked at again on every use.
    bool is_plain() const { return is_regular() && links == 1; }
};

// One inotify instance shared by the folders of one owner, which serialises their uses.
class FolderWatcher {
  public:
    // `Listing` never asks for notifications: every use lists the folder, as on a filesystem
    // that cannot notify.
    enum class Mode { Notified, Listing };
    explicit FolderWatcher(Mode mode = Mode::Notified);
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // One use of this watcher's folders (an answer that refreshes several of them). Its start
    // reads the queue once, so every change finished before the use began is known to each
    // refresh made with it; a change made during the use is left queued for the next one.
    class Use {
      private:
        friend class FolderWatcher;
        Use() = default;
    };
    Use begin_use();

  private:
    friend class WatchedFolder;
    // The watch on the open directory `directory_fd`, or -1 when it cannot be watched.
    int add(int directory_fd, WatchedFolder& folder);
    void remove(int watch, WatchedFolder& folder);
    // Reads every queued event and passes it to the folders it concerns.
    void collect();

    UniqueFd fd_;
    std::unordered_map<int, std::vector<WatchedFolder*>> folders_;
};

class WatchedFolder {
  public:
    // Told of every name whose entry appeared (`before` null), changed or went (`now` null), once
    // the entries are updated; `before` is what was kept of it (only the size and kind of a plain
    // file where only sizes are kept). Entries that are not plain files (see
    // `EntryStat::is_plain`) are told on every refresh, since their content can change unseen
    // (directories only with `Complete`).
    using Listener =
        std::function<void(const std::string& name, const EntryStat* before, const EntryStat* now)>;

    // What the stat of a subdirectory entry must keep up with. Its kind and identity change only
    // through its name, which the folder's notifications report; its size and times change with
    // its own entries, which they do not, so `Complete` looks at every subdirectory again on
    // every refresh, and `Identity` only when its name is reported.
    enum class DirectoryStats { Complete, Identity };

    // What is kept of a plain file. Its whole identity lets a listing tell it unchanged, so that
    // the listener hears only of real changes even when the folder is listed on every use. A
    // folder whose listener is cheap, or that has none, can keep only the size, at a fraction of
    // the memory: every listing then tells each plain file again, and its entry has only its kind,
    // size and single link.
    enum class PlainFiles { Identified, SizeOnly };

    WatchedFolder(FolderWatcher& watcher, std::filesystem::path path, Listener listener = {},
                  DirectoryStats directory_stats = DirectoryStats::Complete,
                  PlainFiles plain_files = PlainFiles::Identified);
    ~WatchedFolder();
    WatchedFolder(const WatchedFolder&) = delete;
    WatchedFolder& operator=(const WatchedFolder&) = delete;

    // Brings the entries up to date with the directory at the path (links followed). False when
    // nothing or something other than a directory is there (the entries are then empty); `Io`
    // when the directory cannot be opened or listed.
    StorageResult<bool> refresh(const FolderWatcher::Use& use, const Clock& clock);
    // The same when the caller has just looked at the path: `current` is what it found there
    // (links followed), for example an entry of a parent folder refreshed in the same use.
    StorageResult<bool> refresh(const FolderWatcher::Use& use, const Clock& clock,
                                const EntryStat& current);

    const std::filesystem::path& path() const { return path_; }
    // The entry of that name as of the last refresh, if there is one.
    std::optional<EntryStat> entry(std::string_view name) const;
    std::size_t entry_count() const { return entries_.size() + sizes_.size(); }
    // Every entry with whether its identity had settled when it was examined.
    void for_each_entry(const std::function<void(const std::string& name, const EntryStat& stat,
                                                 bool settled)>& visit) const;

    // Looks again at the plain entries whose identity had not settled when they were examined,
    // right after a refresh with `use`. In a folder whose notifications are complete and all read,
    // such an entry has not changed since unless it was named and so examined again: one of the
    // same identity still holds what was read of it then, and counts as settled once its times
    // are a second old. That is what lets a later run trust the identity (see `remember`). In
    // other folders it does nothing: their next listing looks at those entries again anyway.
    void settle(const FolderWatcher::Use& use, const Clock& clock);

    // Takes an entry as an earlier run of the node knew it, before the first refresh and without
    // telling the listener. That refresh lists the folder and compares every entry with what is
    // there now, as after lost notifications: only the entries that differ, had not settled, are
    // new or are gone are told, so what the caller derived from the others still holds.
    // False, taking nothing, after the first refresh or for a name already taken.
    bool remember(std::string_view name, const EntryStat& stat, bool settled);
    // Names of the entries that are not plain files.
    const std::unordered_set<std::string>& others() const { return others_; }
    // Sum of the sizes of the plain files, exact (no saturation).
    ByteTotal plain_bytes() const { return plain_bytes_; }
    // The directory's own device and inode as of the last refresh.
    dev_t device() const { return identity_.device; }
    ino_t inode() const { return identity_.inode; }
    std::filesystem::path entry_path(const std::string& name) const { return path_ / name; }

  private:
    friend class FolderWatcher;
    // An entry as kept between uses: the fields of `EntryStat` packed, without alignment, since a
    // folder may hold a million of them. Times are kept as nanoseconds since the epoch, which
    // reach from 1677 to 2262; an entry with a time beyond is kept as never settled, so that
    // nothing trusts its inexact identity. The mode fits in 16 bits, as Linux keeps it. A link
    // count beyond 65,535 is kept as 65,535: such an entry is not plain, so it is looked at again
    // on every use anyway.
    struct [[gnu::packed]] Entry {
        std::uint64_t size = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        std::uint16_t mode = 0;
        std::uint16_t links = 0;
        bool settled = false;  // unchanged for a second when examined: the identity can be trusted

        static Entry of(const EntryStat& stat, bool settled);
        EntryStat stat() const;
    };

    void mark(std::string name);
    void mark_all() { all_changed_ = true; }
    void watch_lost();

    StorageStatus rescan(int directory_fd, std::int64_t examined_at);
    // Looks at one entry again; one that cannot be stat'ed counts as gone, as it does for a walk.
    void examine(const std::string& name, std::int64_t examined_at);
    // Forgets every entry of a folder that is no longer there.
    StorageResult<bool> gone();
    void update(const std::string& name, const EntryStat* now, bool settled);
    // Drops what is kept of the entry and returns it; nothing when nothing was.
    std::optional<EntryStat> forget(const EntryName& key, const std::string& name);
    void keep(EntryName key, const std::string& name, const EntryStat& stat, bool settled);
    void forget_all();

    FolderWatcher& watcher_;
    const std::filesystem::path path_;
    const Listener listener_;
    const DirectoryStats directory_stats_;
    const PlainFiles plain_files_;
    // The directory as of the last refresh. No descriptor is kept between refreshes: a node may
    // hold many rooms.
    bool listed_ = false;
    EntryStat identity_;
    int watch_ = -1;
    bool all_changed_ = true;
    std::unordered_set<std::string> changed_;
    // Every entry, but for the plain files of a folder that keeps only their sizes.
    NameTable<Entry> entries_;
    NameTable<UnalignedSize> sizes_;
    std::unordered_set<std::string> others_;
    ByteTotal plain_bytes_ = 0;
};

}  // namespace vesk
