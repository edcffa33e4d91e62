/*
 * Checks a cached view of one folder that tells a listener, on each refresh, which names changed,
 * appeared or went. The fixture's watch() connects a listener that fills a shared map, and
 * refresh() empties that map, runs one look and hands back what was heard, so a test changes the
 * disk and then compares a single look. Watchers run either on notifications or by listing, and
 * the tests settle when an entry may be passed over in silence and when it has to be told again.
 * Several also compare the byte total the folder keeps with a fresh count of the disk.
 */
#include "storage/watched_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ManualClock;
using testing::TemporaryDirectory;
using testing::write_file_of_size;

// The stream is a temporary, so it is flushed and closed by the end of the statement and the
// change is in place before the next refresh.
void append_bytes(const fs::path& path, std::size_t count) {
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(count, 'a');
}

// What the listener was told since the last look: each name with its size, or nothing for a
// name that went.
using Told = std::map<std::string, std::optional<std::uint64_t>>;

class WatchedFolderTest : public ::testing::Test {
  protected:
    fs::path folder_path() const { return directory.path() / "folder"; }

    // Remembers the watcher for refresh(), so it has to be called first. The folder keeps a
    // callback into this fixture, and the tests declare the watcher before the folder so that it
    // is destroyed after it.
    std::unique_ptr<WatchedFolder> watch(
        FolderWatcher& watcher,
        WatchedFolder::DirectoryStats directory_stats = WatchedFolder::DirectoryStats::Complete,
        WatchedFolder::PlainFiles plain_files = WatchedFolder::PlainFiles::Identified) {
        active_watcher = &watcher;
        return std::make_unique<WatchedFolder>(
            watcher, folder_path(),
            [this](const std::string& name, const EntryStat*, const EntryStat* now) {
                // Keyed by name: a name told twice in one look appears once, with what was said
                // last.
                told[name] = now ? std::optional(now->size) : std::nullopt;
            },
            directory_stats, plain_files);
    }

    // Refreshes and returns what the listener heard.
    Told refresh(WatchedFolder& folder, const Clock& clock = system_clock()) {
        told.clear();
        auto present = folder.refresh(active_watcher->begin_use(), clock);
        // The outer value is empty on an error, the inner one is false when the folder does not
        // exist. Both fail the test here, so a test of a missing folder has to call the folder's
        // own refresh.
        EXPECT_TRUE(present && *present);
        return std::exchange(told, {});
    }

    // The plain bytes the folder reports against those on disk.
    void expect_bytes_of_the_disk(const WatchedFolder& folder) {
        // Counts what the folder treats as plain: regular files with a single name.
        // is_regular_file() follows symbolic links, hence the separate test for them.
        std::uint64_t total = 0;
        for (const auto& entry : fs::directory_iterator(folder_path()))
            if (entry.is_regular_file() && !entry.is_symlink() && entry.hard_link_count() == 1)
                total += entry.file_size();
        EXPECT_EQ(static_cast<std::uint64_t>(folder.plain_bytes()), total);
    }

    TemporaryDirectory directory;
    FolderWatcher* active_watcher = nullptr;
    Told told;
};

TEST_F(WatchedFolderTest, TellsOfEachChangeAndOfNothingElse) {
    write_file_of_size(folder_path() / "a", 10);
    write_file_of_size(folder_path() / "b", 20);
    FolderWatcher watcher;
    auto folder = watch(watcher);
    EXPECT_EQ(refresh(*folder), (Told{{"a", 10}, {"b", 20}}));
    EXPECT_EQ(refresh(*folder), Told{}) << "an unchanged folder is not looked through again";

    struct Step {
        const char* what;
        std::function<void()> change;
        Told expected;
    };
    // The steps build on each other and must keep their order: "a" grows from 10 to 15 in the
    // first and still has 15 in the last, where nothing but its mode changes. A rename is told as
    // one name gone and another come.
    const Step steps[] = {
        {"appended", [&] { append_bytes(folder_path() / "a", 5); }, {{"a", 15}}},
        {"truncated", [&] { fs::resize_file(folder_path() / "b", 3); }, {{"b", 3}}},
        {"added", [&] { write_file_of_size(folder_path() / "c", 7); }, {{"c", 7}}},
        {"renamed",
         [&] { fs::rename(folder_path() / "c", folder_path() / "d"); },
         {{"c", std::nullopt}, {"d", 7}}},
        {"removed", [&] { fs::remove(folder_path() / "d"); }, {{"d", std::nullopt}}},
        {"mode changed",
         [&] { fs::permissions(folder_path() / "a", fs::perms::owner_read); },
         {{"a", 15}}},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(refresh(*folder), step.expected) << step.what;
        expect_bytes_of_the_disk(*folder);
    }
}

TEST_F(WatchedFolderTest, EntriesThatCanChangeUnseenAreToldOnEveryLook) {
    write_file_of_size(folder_path() / "plain", 1);
    write_file_of_size(directory.path() / "target", 5);
    fs::create_symlink(directory.path() / "target", folder_path() / "link");
    fs::create_hard_link(folder_path() / "plain", directory.path() / "second name");
    fs::create_directory(folder_path() / "sub");
    FolderWatcher watcher;
    auto folder = watch(watcher);
    refresh(*folder);
    const Told again = refresh(*folder);
    EXPECT_TRUE(again.contains("link"));
    EXPECT_TRUE(again.contains("plain")) << "a file with a second name may be written through it";
    EXPECT_TRUE(again.contains("sub"));
    // Written through the name outside the folder. The size heard must be 5, the 1 byte from the
    // start and the 4 added.
    append_bytes(directory.path() / "second name", 4);
    EXPECT_EQ(refresh(*folder).at("plain"), 5u);
    // The file with two names is left out of the total, as are the link and the directory, so
    // nothing remains.
    EXPECT_EQ(folder->plain_bytes(), 0u);
}

TEST_F(WatchedFolderTest, SubdirectoriesKeptByIdentityAreLookedAtWhenTheirNameChanges) {
    fs::create_directories(folder_path() / "sub");
    FolderWatcher watcher;
    auto folder = watch(watcher, WatchedFolder::DirectoryStats::Identity);
    EXPECT_TRUE(refresh(*folder).contains("sub"));
    // Fifty new files change the directory's own times, which must not count as long as just its
    // identity is kept.
    for (int n = 0; n < 50; ++n) write_file_of_size(folder_path() / "sub" / std::to_string(n), 1);
    EXPECT_EQ(refresh(*folder), Told{}) << "what a subdirectory holds is not the folder's change";

    fs::rename(folder_path() / "sub", folder_path() / "renamed");
    const Told renamed = refresh(*folder);
    EXPECT_EQ(renamed.count("sub"), 1u);
    EXPECT_EQ(renamed.at("sub"), std::nullopt);
    EXPECT_TRUE(renamed.contains("renamed"));

    // A new directory under the old name: the entry must carry the new identity.
    fs::create_directory(directory.path() / "replacement");
    // The replacement was made while the old directory still existed, so the two cannot share an
    // inode number and the comparison below can tell them apart.
    fs::remove_all(folder_path() / "renamed");
    fs::rename(directory.path() / "replacement", folder_path() / "renamed");
    EXPECT_TRUE(refresh(*folder).contains("renamed"));
    struct stat now {};
    ASSERT_EQ(::lstat((folder_path() / "renamed").c_str(), &now), 0);
    EXPECT_EQ(folder->entry("renamed")->inode, now.st_ino);
}

// The last change, the removal of "3", comes after 18'000 appends, when the queue of events has
// overflowed, so it can be found only by looking through the folder again. Sizes must be exact as
// well: 1 byte at the start and 9000 added make 9001.
TEST_F(WatchedFolderTest, MoreChangesThanTheKernelKeepsLeadToAFullLook) {
    for (int n = 0; n < 4; ++n) write_file_of_size(folder_path() / std::to_string(n), 1);
    FolderWatcher watcher;
    auto folder = watch(watcher);
    refresh(*folder);
    // Alternating files, so that the kernel cannot merge the events.
    for (int round = 0; round < 9000; ++round) {
        append_bytes(folder_path() / "0", 1);
        append_bytes(folder_path() / "1", 1);
    }
    fs::remove(folder_path() / "3");
    const Told after = refresh(*folder);
    EXPECT_EQ(after.at("0"), 9001u);
    EXPECT_EQ(after.at("1"), 9001u);
    EXPECT_EQ(after.at("3"), std::nullopt);
    expect_bytes_of_the_disk(*folder);
}

TEST_F(WatchedFolderTest, AReplacedOrMissingFolderIsLookedAtAfresh) {
    write_file_of_size(folder_path() / "old", 10);
    FolderWatcher watcher;
    auto folder = watch(watcher);
    refresh(*folder);
    fs::rename(folder_path(), directory.path() / "moved");
    // Same path, different directory. The entries of the old one are told as gone and those of the
    // new one as come, in a single look.
    write_file_of_size(folder_path() / "new", 30);
    EXPECT_EQ(refresh(*folder), (Told{{"old", std::nullopt}, {"new", 30}}));
    // The moved directory is still there and still changes; had the watch stayed with it, this
    // append would be told under the wrong folder.
    append_bytes(directory.path() / "moved" / "old", 1);
    EXPECT_EQ(refresh(*folder), Told{}) << "the moved folder is no longer this one";

    fs::remove_all(folder_path());
    told.clear();
    // Called directly because the helper expects the folder to exist. A missing folder is a
    // successful look that answers false, tells each known name as gone and leaves no entries.
    auto present = folder->refresh(watcher.begin_use(), system_clock());
    ASSERT_TRUE(present);
    EXPECT_FALSE(*present);
    EXPECT_EQ(told, (Told{{"new", std::nullopt}}));
    EXPECT_EQ(folder->entry_count(), 0u);
}

TEST_F(WatchedFolderTest, WithoutNotificationsOnlySettledFilesAreTrusted) {
    write_file_of_size(folder_path() / "a", 10);
    FolderWatcher watcher(FolderWatcher::Mode::Listing);
    auto folder = watch(watcher);
    // Both clocks stand still: the first at the moment just after the write, the second 3'600'000
    // ms on. Whether the file counts as settled thus depends on the clock passed in, not on how
    // fast the test runs.
    const ManualClock now(system_clock().now_millis());
    const ManualClock an_hour_later(now.now_millis() + 3'600'000);

    refresh(*folder, now);
    EXPECT_EQ(refresh(*folder, now), (Told{{"a", 10}}))
        << "written within the last second: a change in the same clock step could hide";
    // The first look with the later clock may still tell the file; it is the next one that has to
    // be silent.
    refresh(*folder, an_hour_later);
    EXPECT_EQ(refresh(*folder, an_hour_later), Told{});

    // Same size, same modification time: the change time still moves.
    struct stat before {};
    ASSERT_EQ(::stat((folder_path() / "a").c_str(), &before), 0);
    write_file_of_size(folder_path() / "a", 10);
    // Access and modification times are put back as they were, but a program cannot set the change
    // time, and this very call moves it.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder_path() / "a").c_str(), times, 0), 0);
    EXPECT_EQ(refresh(*folder, an_hour_later), (Told{{"a", 10}}));
}

TEST_F(WatchedFolderTest, AFileTimedBeyondWhatAnEntryKeepsIsNeverTrusted) {
    write_file_of_size(folder_path() / "a", 10);
    // The year 2300: past the last time in nanoseconds that 64 bits can hold.
    const timespec far_future = {10'413'792'000, 5};
    // 10'413'792'000 seconds are about 1.04e19 nanoseconds, while a signed 64-bit number ends near
    // 9.22e18.
    const timespec times[2] = {far_future, far_future};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder_path() / "a").c_str(), times, 0), 0);
    struct stat kept {};
    ASSERT_EQ(::stat((folder_path() / "a").c_str(), &kept), 0);
    // Some filesystems clamp such a time to what they can store; the case would then not arise, so
    // the test is skipped.
    if (kept.st_mtim.tv_sec != far_future.tv_sec)
        GTEST_SKIP() << "the filesystem cannot keep such a time";
    FolderWatcher watcher(FolderWatcher::Mode::Listing);
    auto folder = watch(watcher);
    const ManualClock an_hour_later(system_clock().now_millis() + 3'600'000);

    // An hour's distance would settle an ordinary file, yet this one is told on both looks.
    EXPECT_EQ(refresh(*folder, an_hour_later), (Told{{"a", 10}}));
    EXPECT_EQ(refresh(*folder, an_hour_later), (Told{{"a", 10}}))
        << "an identity kept inexactly could hide a change";
    // Only trust is withheld: the entry itself still holds the true size.
    EXPECT_EQ(folder->entry("a")->size, 10u);
}

TEST_F(WatchedFolderTest, AFolderThatKeepsOnlySizesTellsEveryPlainFileOnEveryListing) {
    write_file_of_size(folder_path() / "a", 10);
    fs::create_directory(folder_path() / "directory");
    for (const auto mode : {FolderWatcher::Mode::Notified, FolderWatcher::Mode::Listing}) {
        SCOPED_TRACE(mode == FolderWatcher::Mode::Notified ? "notified" : "listing");
        // Brings "b" back to 20 bytes, as the turn before left it at 25. Together with the rewrite
        // of "a" at the end of the loop, both modes start from the same folder.
        write_file_of_size(folder_path() / "b", 20);
        FolderWatcher watcher(mode);
        auto folder = watch(watcher, WatchedFolder::DirectoryStats::Complete,
                            WatchedFolder::PlainFiles::SizeOnly);
        const ManualClock an_hour_later(system_clock().now_millis() + 3'600'000);
        const Told first = refresh(*folder, an_hour_later);
        EXPECT_EQ(first.size(), 3u);
        EXPECT_EQ(first.at("a"), 10u);
        EXPECT_EQ(first.at("b"), 20u);
        const Told second = refresh(*folder, an_hour_later);
        // A size alone cannot show that a file was rewritten at the same length, so a listing has
        // to tell it again even after an hour. With notifications the kernel reports the write,
        // and an untouched file stays silent.
        EXPECT_EQ(second.contains("a"), mode == FolderWatcher::Mode::Listing);
        EXPECT_TRUE(second.contains("directory")) << "seen again on every look, as always";

        append_bytes(folder_path() / "b", 5);
        fs::remove(folder_path() / "a");
        const Told third = refresh(*folder, an_hour_later);
        EXPECT_EQ(third.at("b"), 25u);
        EXPECT_EQ(third.at("a"), std::nullopt);
        expect_bytes_of_the_disk(*folder);

        const auto b = folder->entry("b");
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->is_plain());
        EXPECT_EQ(b->size, 25u);
        EXPECT_TRUE(folder->entry("directory")->is_directory());
        // "b" and the directory; "a" was removed just before.
        EXPECT_EQ(folder->entry_count(), 2u);
        write_file_of_size(folder_path() / "a", 10);
    }
}

}  // namespace
}  // namespace vesk
