/*
 * Keeps a picture of a directory in memory and reports each difference it finds to a listener. One
 * inotify descriptor serves the folders: reading its queue marks names, or a whole folder, as
 * changed, and `refresh` turns the marks into `lstat` calls or a full listing. Where no watch can
 * be had, a refresh lists the folder anew. Differences then pass through `update`, which replaces
 * the remembered entry before telling the listener. A use must begin before `refresh` or `settle`,
 * since beginning it is what reads the queue.
 */
#include "storage/watched_folder.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <string>
#include <utility>

#include "storage/folder_listing.hpp"

namespace vesk {

namespace {

// Every change of an entry's name, size, times or content reaches the folder through one of
// these; the self events (the folder removed, moved or its own mode changed) make it look again.
constexpr std::uint32_t kWatchedEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                         IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR;

// Far beyond the kernel's timestamp step (one scheduler tick) and any lag of its coarse clock.
constexpr std::int64_t kSettleMillis = 1000;

// Filesystems whose every change goes through this kernel, so that its notifications are
// complete. On anything else (network, user-space, overlay) a folder is listed on every use.
bool notifies_every_change(const struct statfs& filesystem) {
    // Unsigned, because the Btrfs and F2FS magic numbers have bit 31 set and would come out
    // negative in a signed 32-bit word.
    switch (static_cast<unsigned long>(filesystem.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case RAMFS_MAGIC:
            return true;
        default:
            return false;
    }
}

// Drops the part below a millisecond: 12 s and 345,678,901 ns give 12,345.
std::int64_t millis_of(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The time in nanoseconds since the epoch, if it can be told that way.
std::optional<std::int64_t> nanos_of(const timespec& time) {
    std::int64_t nanos = 0;
    // A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970; a time
    // beyond that yields nothing, and `Entry::of` then keeps the entry unsettled.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(time.tv_sec), kNanosPerSecond, &nanos) ||
        __builtin_add_overflow(nanos, static_cast<std::int64_t>(time.tv_nsec), &nanos))
        return std::nullopt;
    return nanos;
}

timespec time_of(std::int64_t nanos) {
    // Rounded down, so that the nanoseconds stay within a second for times before the epoch.
    std::int64_t seconds = nanos / kNanosPerSecond;
    std::int64_t rest = nanos % kNanosPerSecond;
    // Division truncates toward zero, so -1 ns gives 0 s and -1 ns here, which becomes -1 s and
    // 999,999,999 ns.
    if (rest < 0) {
        --seconds;
        rest += kNanosPerSecond;
    }
    return {static_cast<time_t>(seconds), static_cast<long>(rest)};
}

// Whether both times are old enough that a further change must show as a different time. A file
// written twice within one timestamp step can keep the same times, so recent ones prove nothing.
// Examined at 10,000 ms the limit is 9,000: a time of 8,999 passes, 9,000 does not.
bool settled_before(const EntryStat& entry, std::int64_t examined_at) {
    const std::int64_t limit = examined_at - kSettleMillis;
    return millis_of(entry.changed) < limit && millis_of(entry.modified) < limit;
}

}  // namespace

// Filled by position, so the order must follow the member declarations; the two times share a
// type, and swapping them would still compile.
EntryStat EntryStat::of(const struct stat& info) {
    return {info.st_mode,  static_cast<std::uint64_t>(info.st_size),
            info.st_dev,   info.st_ino,
            info.st_nlink, info.st_mtim,
            info.st_ctim};
}

// The change time matters beside the modification time: a program can set the latter back after a
// rewrite of equal size, but doing so moves the former.
bool EntryStat::same_file_as(const EntryStat& other) const {
    return mode == other.mode && size == other.size && device == other.device &&
           inode == other.inode && links == other.links && same_time(modified, other.modified) &&
           same_time(changed, other.changed);
}

// Packs a stat into a smaller form, erring towards another look where it does not fit. 70,000
// links are stored as 65,535 and so compare as different next time; a time that cannot be told in
// nanoseconds is stored as 0 and the entry stays unsettled.
WatchedFolder::Entry WatchedFolder::Entry::of(const EntryStat& stat, bool settled) {
    constexpr nlink_t kMaxLinks = std::numeric_limits<std::uint16_t>::max();
    const auto modified = nanos_of(stat.modified);
    const auto changed = nanos_of(stat.changed);
    return {stat.size,
            static_cast<std::uint64_t>(stat.device),
            static_cast<std::uint64_t>(stat.inode),
            modified.value_or(0),
            changed.value_or(0),
            static_cast<std::uint16_t>(stat.mode),
            static_cast<std::uint16_t>(std::min(stat.links, kMaxLinks)),
            settled && modified && changed};
}

EntryStat WatchedFolder::Entry::stat() const {
    EntryStat stat;
    stat.mode = static_cast<mode_t>(mode);
    stat.size = size;
    stat.device = static_cast<dev_t>(device);
    stat.inode = static_cast<ino_t>(inode);
    stat.links = links;
    stat.modified = time_of(modified);
    stat.changed = time_of(changed);
    return stat;
}

// Without a descriptor, by choice of mode or because inotify refused one, `add` gives no watch and
// `collect` does nothing. It is non-blocking because `collect` reads until the queue is empty.
FolderWatcher::FolderWatcher(Mode mode)
    : fd_(mode == Mode::Notified ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1) {}

// Returns -1 when the folder cannot be watched, which is no error: `refresh` then lists it each
// time.
int FolderWatcher::add(int directory_fd, WatchedFolder& folder) {
    if (!fd_) return -1;
    struct statfs filesystem {};
    if (::fstatfs(directory_fd, &filesystem) != 0 || !notifies_every_change(filesystem)) return -1;
    // Through the descriptor, so that the watch is on the directory that is about to be listed
    // even if the path names another one by now.
    const std::string own_path = "/proc/self/fd/" + std::to_string(directory_fd);
    const int watch = ::inotify_add_watch(fd_.get(), own_path.c_str(), kWatchedEvents);
    if (watch < 0) return -1;
    // The kernel returns the same watch number for a directory already watched, so several folders
    // can share one; a folder added twice is kept once.
    auto& watchers = folders_[watch];
    if (std::find(watchers.begin(), watchers.end(), &folder) == watchers.end())
        watchers.push_back(&folder);
    return watch;
}

void FolderWatcher::remove(int watch, WatchedFolder& folder) {
    const auto found = folders_.find(watch);
    if (found == folders_.end()) return;
    // The kernel's watch is given up with the last folder that shares it.
    std::erase(found->second, &folder);
    if (!found->second.empty()) return;
    ::inotify_rm_watch(fd_.get(), watch);
    folders_.erase(found);
}

// Reads the queue first, so that the marks cover what was queued before the use began; `refresh`
// and `settle` ask for the result as evidence of that.
FolderWatcher::Use FolderWatcher::begin_use() {
    collect();
    return Use();
}

void FolderWatcher::collect() {
    if (!fd_) return;
    // Room for a few events at a time: this runs on connection workers, whose small stacks stay
    // resident once touched.
    alignas(inotify_event) char buffer[8 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        // Events arrive whole, and the buffer holds at least eight of the longest (16 + 255 + 1 =
        // 272 bytes each), so a read has room for the next one.
        const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN) {
            // Whatever was queued is lost to us: every folder looks again.
            for (auto& [watch, folders] : folders_)
                for (WatchedFolder* folder : folders) folder->mark_all();
        }
        if (got <= 0) return;
        for (ssize_t position = 0; position < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + position);
            // Events vary in length: `len` counts the name with its padding and is 0 for an event
            // without one.
            position += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Must come before the lookup: an overflow carries the watch number -1, which matches
            // no folder, and the lost events would go unnoticed.
            if (event->mask & IN_Q_OVERFLOW) {
                for (auto& [watch, folders] : folders_)
                    for (WatchedFolder* folder : folders) folder->mark_all();
                continue;
            }
            const auto found = folders_.find(event->wd);
            // Events may still be queued for a watch already removed, including the `IN_IGNORED`
            // that its removal causes.
            if (found == folders_.end()) continue;
            if (event->mask & IN_IGNORED) {
                // The kernel dropped the watch (the directory is gone or unmounted).
                for (WatchedFolder* folder : found->second) folder->watch_lost();
                // The folders have set their watch to -1 by now and will not call `remove` for it,
                // so the list is dropped here.
                folders_.erase(found);
            } else if (event->len > 0 && event->name[0] != '\0') {
                for (WatchedFolder* folder : found->second) folder->mark(event->name);
            } else {
                for (WatchedFolder* folder : found->second) folder->mark_all();
            }
        }
    }
}

// Touches neither the disk nor the watcher; the first `refresh` lists the folder and asks for a
// watch.
WatchedFolder::WatchedFolder(FolderWatcher& watcher, std::filesystem::path path, Listener listener,
                             DirectoryStats directory_stats, PlainFiles plain_files)
    : watcher_(watcher),
      path_(std::move(path)),
      listener_(std::move(listener)),
      directory_stats_(directory_stats),
      plain_files_(plain_files) {}

// The watcher holds a bare pointer to this folder, which must be withdrawn first; the watcher
// therefore has to outlive its folders.
WatchedFolder::~WatchedFolder() {
    if (watch_ >= 0) watcher_.remove(watch_, *this);
}

namespace {

// Stands for a file of which only the size was kept. The other fields stay at their defaults, so
// the result is not fit for `same_file_as`.
EntryStat plain_file_of_size(std::uint64_t size) {
    EntryStat stat;
    stat.mode = S_IFREG;
    stat.size = size;
    stat.links = 1;
    return stat;
}

}  // namespace

// Answers from memory, as of the last refresh. A name is in at most one of the two maps, since
// `update` forgets it before keeping it and `remember` refuses a known one.
std::optional<EntryStat> WatchedFolder::entry(std::string_view name) const {
    const EntryName key(name);
    if (const Entry* found = entries_.find(key)) return found->stat();
    if (const UnalignedSize* size = sizes_.find(key)) return plain_file_of_size(size->bytes);
    return std::nullopt;
}

void WatchedFolder::for_each_entry(
    const std::function<void(const std::string&, const EntryStat&, bool)>& visit) const {
    entries_.for_each([&](const EntryName& name, const Entry& entry) {
        visit(name.text(), entry.stat(), entry.settled);
    });
    // No times are kept for these, so they are handed out as unsettled.
    sizes_.for_each([&](const EntryName& name, UnalignedSize size) {
        visit(name.text(), plain_file_of_size(size.bytes), false);
    });
}

// Seeds an entry known from elsewhere before the folder is listed, without telling the listener.
// The listing then checks it: a settled, unchanged file passes silently, while a changed or
// missing one is reported against the seeded state. Returns false when the entry was not taken.
bool WatchedFolder::remember(std::string_view name, const EntryStat& stat, bool settled) {
    EntryName key(name);
    if (listed_ || entries_.contains(key) || sizes_.contains(key)) return false;
    keep(std::move(key), std::string(name), stat, settled);
    return true;
}

// Settles entries that were too fresh when last examined, so that a later full listing can pass
// over them. Needs a listed folder with a live watch and no pending marks; otherwise memory may
// lag behind the disk and nothing is done.
void WatchedFolder::settle(const FolderWatcher::Use&, const Clock& clock) {
    if (!listed_ || watch_ < 0 || all_changed_ || !changed_.empty()) return;
    const std::int64_t examined_at = clock.now_millis();
    entries_.for_each([&](const EntryName& name, Entry& entry) {
        if (entry.settled) return;
        const EntryStat known = entry.stat();
        if (!known.is_plain()) return;
        struct stat info {};
        if (::lstat(entry_path(name.text()).c_str(), &info) != 0) return;
        const EntryStat now = EntryStat::of(info);
        // A file written at 10,000 ms and listed at 10,200 is unsettled; looked at again at 11,500
        // the limit is 10,500, and it settles if nothing differs. One that differs keeps its old
        // stat, leaving the change for `refresh` to report. Going through `Entry::of` keeps times
        // out of range unsettled.
        entry.settled =
            Entry::of(now, now.same_file_as(known) && settled_before(now, examined_at)).settled;
    });
}

// Once the whole folder is to be listed again, single names add nothing, so the set stops growing.
void WatchedFolder::mark(std::string name) {
    if (!all_changed_) changed_.insert(std::move(name));
}

// Does not call `remove`: the kernel's watch is already gone, and `collect` is walking the very
// list that `remove` would alter.
void WatchedFolder::watch_lost() {
    watch_ = -1;
    all_changed_ = true;
}

StorageResult<bool> WatchedFolder::refresh(const FolderWatcher::Use& use, const Clock& clock) {
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) {
        // These errors mean that the path names no folder, answered with false; others are
        // failures and leave the remembered entries as they are.
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) return io_failure_from_errno();
        return gone();
    }
    return refresh(use, clock, EntryStat::of(info));
}

StorageResult<bool> WatchedFolder::refresh(const FolderWatcher::Use&, const Clock& clock,
                                           const EntryStat& current) {
    // Taken before any entry is examined, so that an entry counts as settled only if it had
    // settled before it was looked at.
    const std::int64_t examined_at = clock.now_millis();
    if (!current.is_directory()) return gone();
    // The path still names the watched directory, whose changes the use has collected: only the
    // entries named since, and those whose changes cannot be seen, are looked at again.
    const bool same_directory =
        listed_ && current.device == identity_.device && current.inode == identity_.inode;
    if (same_directory && !all_changed_ && watch_ >= 0) {
        const std::unordered_set<std::string> named = std::exchange(changed_, {});
        for (const std::string& name : named) examine(name, examined_at);
        // Copied, because `examine` erases from and inserts into `others_`. Taken after the named
        // entries were examined, so each name here still has an entry and the lookup below finds
        // it.
        const std::vector<std::string> others(others_.begin(), others_.end());
        for (const std::string& name : others) {
            // A change inside a subdirectory alters its own times without an event for this
            // folder, so subdirectories are looked at each time unless only their identity
            // matters.
            const bool seen_through_name = directory_stats_ == DirectoryStats::Identity &&
                                           S_ISDIR(entries_.find(EntryName(name))->mode);
            if (!named.contains(name) && !seen_through_name) examine(name, examined_at);
        }
        return true;
    }

    UniqueFd directory(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) return io_failure_from_errno();
        return gone();
    }
    // The path may have come to name another directory since `current` was taken, so the identity
    // comes from the descriptor that is listed.
    struct stat info {};
    if (::fstat(directory.get(), &info) != 0) return io_failure_from_errno();
    const EntryStat identity = EntryStat::of(info);
    // A watch follows the directory it was set on, not the path, so it is useless once another
    // directory has taken the path.
    if (watch_ >= 0 && (identity.device != identity_.device || identity.inode != identity_.inode)) {
        watcher_.remove(watch_, *this);
        watch_ = -1;
    }
    identity_ = identity;
    // The watch is in place before the listing, so that a change during it is queued.
    if (watch_ < 0) watch_ = watcher_.add(directory.get(), *this);
    // Cleared before the listing, which covers every earlier change; a later one waits in the
    // queue for the next use.
    all_changed_ = false;
    changed_.clear();
    if (auto scanned = rescan(directory.get(), examined_at); !scanned) {
        // A listing cut short may have missed entries, so the next refresh must not take the short
        // way.
        all_changed_ = true;
        return storage_failure(scanned.error());
    }
    listed_ = true;
    return true;
}

// Forgets the folder's contents, reporting each entry as removed, and answers false. With
// `listed_` unset, `remember` accepts entries again.
StorageResult<bool> WatchedFolder::gone() {
    if (watch_ >= 0) watcher_.remove(watch_, *this);
    watch_ = -1;
    all_changed_ = true;
    listed_ = false;
    forget_all();
    return false;
}

StorageStatus WatchedFolder::rescan(int directory_fd, std::int64_t examined_at) {
    NameSet present;
    auto listed = list_folder(directory_fd, [&](std::string_view name, const struct stat& info) {
        const EntryStat now = EntryStat::of(info);
        EntryName key(name);
        const Entry* known = entries_.find(key);
        // An unsettled entry goes through `update` even when its stat is equal, since its content
        // may have changed within one timestamp step. Files kept by size alone are not in
        // `entries_` and are likewise updated each time.
        const bool unchanged =
            known && known->settled && now.is_plain() && known->stat().same_file_as(now);
        if (!unchanged) update(std::string(name), &now, settled_before(now, examined_at));
        present.add(std::move(key), {});
    });
    if (!listed) return storage_failure(StorageError::io(listed.error()));
    // Gathered first, because `update` erases from the maps being walked.
    std::vector<std::string> gone;
    const auto unless_present = [&](const EntryName& name, const auto&) {
        if (!present.contains(name)) gone.push_back(name.text());
    };
    entries_.for_each(unless_present);
    sizes_.for_each(unless_present);
    for (const std::string& name : gone) update(name, nullptr, false);
    return {};
}

// Uses `lstat`, so a symbolic link is described itself and not its target. A name that cannot be
// examined is dropped from memory.
void WatchedFolder::examine(const std::string& name, std::int64_t examined_at) {
    struct stat info {};
    if (::lstat(entry_path(name).c_str(), &info) != 0) {
        update(name, nullptr, false);
        return;
    }
    const EntryStat now = EntryStat::of(info);
    update(name, &now, settled_before(now, examined_at));
}

// Replaces what is known of a name and tells the listener: no `before` means a new entry, no `now`
// a removed one. The two may be equal, for an entry examined again without a visible change.
void WatchedFolder::update(const std::string& name, const EntryStat* now, bool settled) {
    EntryName key(name);
    const std::optional<EntryStat> before = forget(key, name);
    // A name created and removed between two refreshes was not known and is not there, so there is
    // nothing to report.
    if (!before && now == nullptr) return;
    if (now) keep(std::move(key), name, *now, settled);
    if (listener_) listener_(name, before ? &*before : nullptr, now);
}

std::optional<EntryStat> WatchedFolder::forget(const EntryName& key, const std::string& name) {
    if (const UnalignedSize* size = sizes_.find(key)) {
        const EntryStat kept = plain_file_of_size(size->bytes);
        plain_bytes_ -= size->bytes;
        sizes_.erase(key);
        return kept;
    }
    const Entry* entry = entries_.find(key);
    if (!entry) return std::nullopt;
    // Copied out before the erase below, which ends the life of what `entry` points to.
    const EntryStat kept = entry->stat();
    if (kept.is_plain()) {
        plain_bytes_ -= entry->size;
    } else {
        others_.erase(name);
    }
    entries_.erase(key);
    return kept;
}

// The name must be in neither map, or its old size would stay in `plain_bytes_`. For a file
// growing from 100 to 150 bytes, `forget` takes off 100 and this adds 150.
void WatchedFolder::keep(EntryName key, const std::string& name, const EntryStat& stat,
                         bool settled) {
    // Kept in full even when plain files are kept by size, since `refresh` needs the mode to
    // recognise directories.
    if (!stat.is_plain()) {
        others_.insert(name);
        entries_.assign(std::move(key), Entry::of(stat, settled));
        return;
    }
    plain_bytes_ += stat.size;
    if (plain_files_ == PlainFiles::SizeOnly) {
        sizes_.assign(std::move(key), {stat.size});
    } else {
        entries_.assign(std::move(key), Entry::of(stat, settled));
    }
}

// Goes through `update` name by name, so that the listener hears of each removal; the names are
// copied first because the maps shrink meanwhile.
void WatchedFolder::forget_all() {
    std::vector<std::string> names;
    names.reserve(entry_count());
    const auto collect = [&](const EntryName& name, const auto&) { names.push_back(name.text()); };
    entries_.for_each(collect);
    sizes_.for_each(collect);
    for (const std::string& name : names) update(name, nullptr, false);
    changed_.clear();
}

}  // namespace vesk
