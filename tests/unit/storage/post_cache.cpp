/*
 * Holds the post cache to one standard: whatever happens to the posts folder, its answers equal
 * those of a read without a cache. The fixture keeps two views of one folder, one with a PostCache
 * and one without, edits files directly and compares the two after each edit. Other tests look at
 * the snapshots themselves: their order, which key objects are shared between them, and how long
 * those stay alive. The restart tests save the cache, drop it, change or damage files meanwhile
 * and start a new cache from the saved file. The clock decides which files count as settled, so
 * tests place it either an hour ahead or at the present.
 */
#include "storage/post_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "storage/posts.hpp"
#include "storage/remembered_posts.hpp"
#include "support/file_contents.hpp"
#include "support/manual_clock.hpp"
#include "support/numbered_ids.hpp"
#include "support/saved_file_damage.hpp"
#include "support/storage_fixture.hpp"
#include "support/watcher_setups.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ManualClock;
using testing::overwrite_in_place;
using testing::saved_file_damages;
using testing::SavedFileDamage;
using testing::TemporaryDirectory;

// A greater number gives a greater id, which the tests of posts with equal times rely on.
std::string id(int n) {
    return testing::numbered_id("5a5a5a5a-0000-4000-8000-", n);
}

// Serialises the post as the store's own records are, with "ana" as the author, so another author
// in a result cannot have come from a file written here.
std::string post_text(int n, const std::string& body, std::int64_t created_at) {
    Post post;
    post.author = "ana";
    post.body = body;
    post.created_at = created_at;
    post.id = id(n);
    return json::record_text(post);
}

// File times come from the system clock, so the manual clocks have to be set relative to it.
std::int64_t real_now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Puts back the access and modification times. The change time cannot be set this way and moves on
// with the call, so it still betrays the edit. A failed ASSERT leaves only this helper, so callers
// check HasFatalFailure.
void restore_modification_time(const fs::path& path, const struct stat& before) {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class PostCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto stores = open_stores(directory.path() / "data", {1'000'000, 1'000'000});
        ASSERT_TRUE(stores);
        cached = stores->public_store;
        cached.post_cache = std::make_shared<PostCache>();
        // Copied after the folder is set up and before a test sets cached.clock, so both views
        // share the files but the test's clock reaches the cached one alone.
        fresh = cached;
        fresh.post_cache = nullptr;
        // The posts get the times 1000 to 5000, so post 5 is the newest and post 1 the oldest.
        for (int n = 1; n <= 5; ++n) write(n, "body " + std::to_string(n), 1000 * n);
    }

    fs::path file_of(int n) { return cached.posts_directory() / (id(n) + ".post.json"); }
    // Goes to the file directly, so neither store nor cache is told of the change.
    void write(int n, const std::string& body, std::int64_t created_at) {
        overwrite_in_place(file_of(n), post_text(n, body, created_at));
    }

    // Every answer the cached store gives must be the one a fresh read gives.
    void expect_answers_of_a_fresh_read(const std::string& after) {
        SCOPED_TRACE(after);
        // Asks once without a filter and once for "ANA", spelt in another case than the files'
        // "ana", so both views have to treat the case alike.
        for (std::optional<std::string_view> author :
             {std::optional<std::string_view>(), std::optional<std::string_view>("ANA")}) {
            auto cached_page = list_posts(cached, 50, std::nullopt, author);
            auto fresh_page = list_posts(fresh, 50, std::nullopt, author);
            // Both calls must succeed even when the posts folder is gone: a missing folder has to
            // give an answer and not an error.
            ASSERT_TRUE(cached_page && fresh_page);
            EXPECT_EQ(cached_page->posts, fresh_page->posts);
            EXPECT_EQ(cached_page->next_cursor, fresh_page->next_cursor);
        }
        auto cached_state = post_state(cached);
        auto fresh_state = post_state(fresh);
        EXPECT_EQ(cached_state->post_count, fresh_state->post_count);
        EXPECT_EQ(cached_state->state_hash, fresh_state->state_hash);
    }

    struct Change {
        std::string what;
        std::function<void()> make;
    };
    // Edits made behind the node's back, in this order.
    std::vector<Change> changes_behind_the_nodes_back() {
        // The steps build on each other, so their order matters: file 6 is added before file 2
        // becomes a link to it, and file 4 is broken before it is mended. The lambdas capture this
        // and act only when make is called.
        return {
            {"a same-size edit with the old modification time",
             [this] {
                 struct stat before {};
                 ASSERT_EQ(::stat(file_of(1).c_str(), &before), 0);
                 write(1, "body X", 9000);  // same size, same inode, a later time
                 // "body X" is as long as "body 1" and 9000 as long as 1000, so the size is
                 // unchanged too. With the modification time put back, a cache that compared just
                 // size and modification time would miss the edit.
                 restore_modification_time(file_of(1), before);
             }},
            {"a new time", [this] { write(2, "body 2", 99'000); }},
            {"an added file", [this] { write(6, "added", 6000); }},
            {"a second name for a post",
             [this] {
                 // Two names now lead to one inode. A cache that told files apart by inode would
                 // hold one entry where the folder has two.
                 fs::create_hard_link(file_of(1), cached.posts_directory() / "again.post.json");
             }},
            {"a post replaced by a link",
             [this] {
                 fs::remove(file_of(2));
                 // The target is a bare file name, which resolves within the posts folder. The
                 // entry now has an identity of its own, apart from that of file 6.
                 fs::create_symlink(file_of(6).filename(), file_of(2));
             }},
            {"a removed file", [this] { fs::remove(file_of(3)); }},
            {"a file that no longer parses", [this] { overwrite_in_place(file_of(4), "{broken"); }},
            {"a file that parses again", [this] { write(4, "body 4 again", 4000); }},
            {"a file replaced by rename",
             [this] {
                 // The replacement is prepared under a .tmp name and then renamed over file 5. Its
                 // content carries the id of post 7 while the name is still that of post 5, so
                 // name and id disagree from here on.
                 overwrite_in_place(fs::path(file_of(7)) += ".tmp",
                                    post_text(7, "replacement", 7000));
                 fs::rename(fs::path(file_of(7)) += ".tmp", file_of(5));
             }},
            {"a file renamed",
             [this] { fs::rename(file_of(6), cached.posts_directory() / "moved.post.json"); }},
            {"a directory replaced",
             [this] {
                 // The path stays but the folder behind it is a new one, so a watch tied to the
                 // old folder would hear nothing of the post written next.
                 fs::remove_all(cached.posts_directory());
                 fs::create_directory(cached.posts_directory());
                 write(8, "only one", 8000);
             }},
            {"no directory", [this] { fs::remove_all(cached.posts_directory()); }},
        };
    }

    // Edits made behind the node's back, each followed by a comparison with a fresh read.
    void edit_behind_the_nodes_back() {
        expect_answers_of_a_fresh_read("first read");
        // Nothing has changed since the read before, so this one can be answered from what the
        // cache holds.
        expect_answers_of_a_fresh_read("second read");
        for (const Change& change : changes_behind_the_nodes_back()) {
            change.make();
            // An ASSERT that fails inside a change returns from that change only, so the loop has
            // to stop itself.
            if (HasFatalFailure()) return;
            expect_answers_of_a_fresh_read(change.what);
        }
    }

    // Declared first and so destroyed last: the stores and the cache are gone before the folder
    // beneath them is removed.
    TemporaryDirectory directory;
    PayloadStore cached;
    PayloadStore fresh;
};

TEST_F(PostCacheTest, SettledFilesAreReusedUntilTheyChange) {
    // A clock far ahead makes every file count as settled at once.
    ManualClock later(real_now_millis() + 3'600'000);
    cached.clock = &later;
    edit_behind_the_nodes_back();
}

TEST_F(PostCacheTest, FilesWrittenJustNowAreReadAgain) {
    // With the real time every file here is new: an edit in the same clock step as the write
    // before it leaves every time unchanged, and only reading again can see it.
    ManualClock now(real_now_millis());
    cached.clock = &now;
    edit_behind_the_nodes_back();
}

// The keys of a snapshot's posts, as objects: a post read again gets a new one.
std::set<const PostKey*> key_objects(const PostSnapshot& snapshot) {
    // The set compares addresses, so two snapshots give equal sets only if they share the same key
    // objects. The pointers are valid no longer than the snapshot they came from.
    std::set<const PostKey*> keys;
    for (const PostKey* key : snapshot.newest_first()) keys.insert(key);
    return keys;
}

TEST_F(PostCacheTest, AnUnchangedSettledFileIsParsedOnce) {
    ManualClock later(real_now_millis() + 3'600'000);
    PostCache cache;
    auto first = cache.snapshot(cached.posts_directory(), later);
    auto second = cache.snapshot(cached.posts_directory(), later);
    ASSERT_TRUE(first && second);
    ASSERT_EQ((*first)->size(), 5u);
    // Equal addresses prove that no file was parsed a second time. Both snapshots are still held,
    // so an address cannot have been freed and used again.
    EXPECT_EQ(key_objects(**first), key_objects(**second));

    // Without notifications, a file written just now may change again unseen within the same
    // step of the file clock, so it is read again.
    ManualClock now(real_now_millis());
    PostCache unsettled(FolderWatcher::Mode::Listing);
    auto once = unsettled.snapshot(cached.posts_directory(), now);
    auto again = unsettled.snapshot(cached.posts_directory(), now);
    ASSERT_TRUE(once && again);
    // Post 5 is unchanged, yet its key is a new object because the file was read again. The first
    // snapshot is still alive, so the two addresses cannot coincide by reuse.
    EXPECT_NE(&(*once)->key_at(0), &(*again)->key_at(0));
}

// The file names of a snapshot's posts, newest first.
std::vector<std::string> file_names(const PostSnapshot& snapshot) {
    std::vector<std::string> names;
    for (const auto& key : snapshot.newest_first()) names.push_back(key->file_name.text());
    return names;
}

std::string name_of(int n) {
    return id(n) + ".post.json";
}

TEST_F(PostCacheTest, TheOrderFollowsEveryChangeMadeBehindTheNodesBack) {
    ManualClock later(real_now_millis() + 3'600'000);
    PostCache cache;
    const fs::path folder = cached.posts_directory();
    struct Change {
        std::string what;
        std::function<void()> make;
        std::vector<std::string> newest_first;
    };
    // Posts sort by time, then id, then file name, each descending. Post 7 at 3000 thus precedes
    // post 3 at 3000, and "copy", which carries the id and time of post 3, precedes it because "c"
    // sorts after "5". Each expected list assumes the changes before it.
    const std::vector<Change> changes{
        {"nothing yet", [] {}, {name_of(5), name_of(4), name_of(3), name_of(2), name_of(1)}},
        {"a new oldest post",
         [&] { write(6, "six", 500); },
         {name_of(5), name_of(4), name_of(3), name_of(2), name_of(1), name_of(6)}},
        {"a post given a later time",
         [&] { write(2, "two", 9000); },
         {name_of(2), name_of(5), name_of(4), name_of(3), name_of(1), name_of(6)}},
        {"a post removed",
         [&] { fs::remove(file_of(4)); },
         {name_of(2), name_of(5), name_of(3), name_of(1), name_of(6)}},
        {"the same time as another post: the greater id first",
         [&] { write(7, "seven", 3000); },
         {name_of(2), name_of(5), name_of(7), name_of(3), name_of(1), name_of(6)}},
        {"a copy under another name: the greater file name first",
         [&] { overwrite_in_place(folder / "copy.post.json", post_text(3, "copy", 3000)); },
         {name_of(2), name_of(5), name_of(7), "copy.post.json", name_of(3), name_of(1),
          name_of(6)}},
        {"a file that no longer parses",
         [&] { overwrite_in_place(file_of(5), "{broken"); },
         {name_of(2), name_of(7), "copy.post.json", name_of(3), name_of(1), name_of(6)}},
        {"a rename that passes the copy",
         [&] { fs::rename(file_of(3), folder / "z.post.json"); },
         {name_of(2), name_of(7), "z.post.json", "copy.post.json", name_of(1), name_of(6)}},
        {"several changes at once",
         [&] {
             // A removal, a return and an addition fall between two snapshots. Post 5, unreadable
             // until now, comes back with time 2000 and lands between the copy at 3000 and post 1
             // at 1000.
             fs::remove(file_of(2));
             write(5, "five again", 2000);
             write(8, "eight", 10'000);
         },
         {name_of(8), name_of(7), "z.post.json", "copy.post.json", name_of(5), name_of(1),
          name_of(6)}},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        // The same cache goes through the whole list, so each snapshot is derived from an earlier
        // state, while fresh_snapshot starts from nothing. Equal hashes show that the two ways
        // lead to the same result.
        auto snapshot = cache.snapshot(folder, later);
        auto fresh_snapshot = PostCache::fresh_snapshot(folder);
        ASSERT_TRUE(snapshot && fresh_snapshot);
        EXPECT_EQ(file_names(**snapshot), change.newest_first);
        EXPECT_EQ(file_names(**fresh_snapshot), change.newest_first);
        EXPECT_EQ((*snapshot)->state_hash(), (*fresh_snapshot)->state_hash());
    }
}

TEST_F(PostCacheTest, AHeldSnapshotStaysAsItWasAndUnchangedPostsAreShared) {
    ManualClock later(real_now_millis() + 3'600'000);
    PostCache cache;
    const fs::path folder = cached.posts_directory();
    const SharedPostSnapshot before = *cache.snapshot(folder, later);
    // A copy, not a reference, so that the later comparison would notice if the held snapshot's
    // hash changed.
    const std::string hash_before = before->state_hash();
    // While nothing changes every request gets the same snapshot, and its hash is worked out once.
    const SharedPostSnapshot unchanged = *cache.snapshot(folder, later);
    // This compares the shared pointers and the next check the address of the hash text: both
    // requests get one object, and the hash is kept in it.
    EXPECT_EQ(unchanged, before);
    EXPECT_EQ(&unchanged->state_hash(), &before->state_hash());

    write(6, "six", 6000);
    fs::remove(file_of(1));
    // One post added and one removed since the last snapshot, so the size stays at 5 and a cache
    // going by the number of files would see no change.
    const SharedPostSnapshot after = *cache.snapshot(folder, later);

    EXPECT_EQ(file_names(*before), (std::vector<std::string>{name_of(5), name_of(4), name_of(3),
                                                             name_of(2), name_of(1)}));
    EXPECT_EQ(before->state_hash(), hash_before);
    EXPECT_EQ(file_names(*after), (std::vector<std::string>{name_of(6), name_of(5), name_of(4),
                                                            name_of(3), name_of(2)}));
    EXPECT_EQ(after->state_hash(), (*PostCache::fresh_snapshot(folder))->state_hash());
    EXPECT_NE(after->state_hash(), hash_before);
    // The posts that did not change were neither read nor parsed again.
    for (std::size_t position = 1; position < after->size(); ++position)
        EXPECT_EQ(&after->key_at(position), &before->key_at(position - 1));
}

// The keys a snapshot holds live as long as it does, through any number of later changes and
// after the cache itself has gone.
TEST_F(PostCacheTest, AHeldSnapshotKeepsItsKeysAfterItsPostsAndTheCacheAreGone) {
    ManualClock later(real_now_millis() + 3'600'000);
    const fs::path folder = cached.posts_directory();
    // Declared outside the block, so it outlives the cache made within it.
    SharedPostSnapshot held;
    {
        PostCache cache;
        held = *cache.snapshot(folder, later);
        for (int n = 1; n <= 5; ++n) {
            fs::remove(file_of(n));
            // Taking a snapshot after each removal makes the cache let go of one post at a time,
            // down to 0 after the fifth, while the held snapshot still refers to all five.
            ASSERT_EQ((*cache.snapshot(folder, later))->size(), 5u - n);
        }
        write(6, "six", 6000);
        ASSERT_EQ((*cache.snapshot(folder, later))->size(), 1u);
    }
    EXPECT_EQ(file_names(*held), (std::vector<std::string>{name_of(5), name_of(4), name_of(3),
                                                           name_of(2), name_of(1)}));
    // The author is reached through a pointer, so this reads memory that the snapshot must keep
    // alive by itself now that the cache is gone.
    for (std::size_t position = 0; position < held->size(); ++position)
        EXPECT_EQ(*held->key_at(position).author, "ana");
}

TEST_F(PostCacheTest, ReadersOnOtherThreadsKeepWholeSnapshotsWhilePostsChange) {
    ManualClock later(real_now_millis() + 3'600'000);
    PostCache cache;
    const fs::path folder = cached.posts_directory();
    // The comparison swaps its arguments, which makes the order descending by time, id and file
    // name, the page order.
    const auto in_page_order = [](const PostSnapshot& snapshot) {
        const auto& posts = snapshot.newest_first();
        return std::ranges::is_sorted(posts, [](const auto& a, const auto& b) {
            return std::tie(b->created_at, b->id, b->file_name) <
                   std::tie(a->created_at, a->id, a->file_name);
        });
    };
    std::atomic<bool> writing = true;
    std::atomic<int> unordered = 0;
    // Each reader keeps one early snapshot throughout and takes new ones in a loop. Asking each
    // for its hash lets two threads work on the same snapshot at once. Failures are counted in an
    // atomic and judged after the threads have ended.
    const auto read_until_written = [&] {
        SharedPostSnapshot held = *cache.snapshot(folder, later);
        const std::string held_hash = held->state_hash();
        while (writing) {
            auto current = cache.snapshot(folder, later);
            if (!current || !in_page_order(**current)) {
                ++unordered;
                continue;
            }
            (void)(*current)->state_hash();
        }
        // The early snapshot must have come through the writes with its order and hash intact.
        if (held->state_hash() != held_hash || !in_page_order(*held)) ++unordered;
    };
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 2; ++reader) readers.emplace_back(read_until_written);
    for (int n = 6; n < 60; ++n) {
        // The times jump about, 47'514 for post 6 and 5'433 for post 7, so new posts land in the
        // middle of the order and not just at its head. Every third step removes an older post,
        // such as post 4 when n is 6.
        write(n, "post " + std::to_string(n), (n * 7919) % 50'000);
        if (n % 3 == 0) fs::remove(file_of(n - 2));
    }
    // The readers loop until this is set, so it has to come before the joins. Nothing may return
    // between starting and joining them, since destroying a joinable thread ends the program.
    writing = false;
    for (std::thread& reader : readers) reader.join();

    EXPECT_EQ(unordered, 0);
    auto last = cache.snapshot(folder, later);
    auto fresh_snapshot = PostCache::fresh_snapshot(folder);
    EXPECT_EQ(file_names(**last), file_names(**fresh_snapshot));
    EXPECT_EQ((*last)->state_hash(), (*fresh_snapshot)->state_hash());
}

// A cache saved by one run and taken back by the next, as a node's post cache is.
class PostCacheRestart : public PostCacheTest,
                         public ::testing::WithParamInterface<testing::WatcherSetup> {
  protected:
    // The base has to run first: it opens the stores, writes the five posts and sets a cache
    // without a saved file, which is replaced here by one that has it.
    void SetUp() override {
        PostCacheTest::SetUp();
        cached.clock = GetParam().settled_at_once ? &later : &now;
        cached.post_cache = started_cache();
    }

    fs::path saved_posts() const { return directory.path() / "data" / "public.posts.cache"; }
    std::shared_ptr<PostCache> started_cache() const {
        return std::make_shared<PostCache>(GetParam().mode, saved_posts());
    }
    // The cache goes as a stopping node's does, saving what it knows (by the test's clock, so that
    // files count as settled as they do for the answers); `while_stopped` changes what it cannot
    // see; then a new cache starts from the saved file.
    void restart(const std::function<void()>& while_stopped) {
        // A save fails only where the saved file cannot be replaced (the damage below that puts a
        // folder in its place), which the next start must survive as well.
        (void)cached.post_cache->save(*cached.clock);
        cached.post_cache.reset();
        while_stopped();
        cached.post_cache = started_cache();
    }

    // Both clocks are read when the fixture is built, before SetUp writes the files. By the first,
    // an hour ahead, the files have settled; by the second they are still new.
    ManualClock later{real_now_millis() + 3'600'000};
    ManualClock now{real_now_millis()};
};

TEST_P(PostCacheRestart, AnswersAreThoseOfAFreshReadAfterRestartsWithChangesMadeWhileStopped) {
    // Fills the cache, so that the first restart has something to save.
    expect_answers_of_a_fresh_read("first run");
    restart([] {});
    ASSERT_TRUE(fs::is_regular_file(saved_posts()));
    expect_answers_of_a_fresh_read("restarted without changes");
    for (const Change& change : changes_behind_the_nodes_back()) {
        // The change happens between the saving and the new start, so the saved file describes a
        // folder that no longer looks that way.
        restart(change.make);
        if (HasFatalFailure()) return;
        expect_answers_of_a_fresh_read(change.what + ", while stopped");
        // The first comparison takes in what changed during the stop; this one asks the restarted
        // cache again without a further change.
        expect_answers_of_a_fresh_read(change.what + ", used again");
    }
}

// Damage done to the saved file while the node is stopped.
const std::vector<SavedFileDamage> kDamages =
    saved_file_damages({"a createdAt changed", [](const fs::path& saved) {
                            // The oldest post's createdAt said to be the newest.
                            testing::change_saved_number(saved, 1000, 13'288);
                        }});

TEST_P(PostCacheRestart, ASavedFileThatIsNotWholeIsNotTrusted) {
    for (const SavedFileDamage& damage : kDamages) {
        SCOPED_TRACE(damage.what);
        cached.post_cache.reset();
        // The cache is dropped first so that the file has no user. remove_all is needed because an
        // earlier damage may have left a folder under this name.
        fs::remove_all(saved_posts());
        cached.post_cache = started_cache();
        expect_answers_of_a_fresh_read("first run");
        // The damage comes after the save and before the next start, so the new cache meets a
        // damaged file beside unchanged posts and has to read the posts themselves.
        restart([&] { damage.apply(saved_posts()); });
        if (HasFatalFailure()) return;
        expect_answers_of_a_fresh_read("restarted");
        // Saves over whatever the damage left and starts from the result, so the damage must not
        // linger into the following run either.
        restart([] {});
        expect_answers_of_a_fresh_read("restarted after saving again");
    }
}

// Runs the restart tests once for each setup, which supplies the watcher mode and which of the two
// clocks the store uses.
INSTANTIATE_TEST_SUITE_P(Modes, PostCacheRestart, testing::watcher_setups(),
                         testing::watcher_setup_name);

// What a start goes by: a file whose identity is the saved one and had settled is taken as the
// saved key says, without being read; any other is read.
TEST_F(PostCacheTest, AStartTakesTheSavedKeysOfUnchangedSettledFilesOnly) {
    ManualClock later(real_now_millis() + 3'600'000);
    const fs::path saved = directory.path() / "saved.posts.cache";
    RememberedPostsWriter writer;
    struct Saved {
        int n;
        bool settled;
        bool same_identity;
    };
    // Post 1 meets both conditions, post 2 had not settled and post 3 has another identity. Posts
    // 4 and 5 are left out of the saved file, so they have to be read as well.
    for (const Saved& post : {Saved{1, true, true}, Saved{2, false, true}, Saved{3, true, false}}) {
        struct stat info {};
        ASSERT_EQ(::lstat(file_of(post.n).c_str(), &info), 0);
        EntryStat stat = EntryStat::of(info);
        // Flipping the lowest bit shifts the change time by one nanosecond: the smallest
        // difference there is, and still a valid nanosecond count.
        if (!post.same_identity) stat.changed.tv_nsec ^= 1;
        const std::string saved_id = id(post.n);
        // The saved keys contradict the files on purpose, with author "bo" and times above 50'000,
        // so each key in the snapshot shows whether it came from the saved file or from the post
        // itself.
        writer.add({name_of(post.n), stat, post.settled,
                    RememberedPost::Key{saved_id, 50'000 + post.n, "bo"}});
    }
    testing::write_file(saved, writer.finish());

    PostCache cache(FolderWatcher::Mode::Notified, saved);
    auto snapshot = cache.snapshot(cached.posts_directory(), later);
    ASSERT_TRUE(snapshot);
    // Post 1 leads with its saved time of 50'001. The others stand by their file times, 5000 down
    // to 2000; had the saved key of post 2 been taken, its 50'002 would have put it first.
    EXPECT_EQ(file_names(**snapshot), (std::vector<std::string>{name_of(1), name_of(5), name_of(4),
                                                                name_of(3), name_of(2)}));
    const PostKey& taken = (*snapshot)->key_at(0);
    EXPECT_EQ(taken.created_at, 50'001);
    EXPECT_EQ(*taken.author, "bo");
    for (std::size_t position = 1; position < (*snapshot)->size(); ++position)
        EXPECT_EQ(*(*snapshot)->key_at(position).author, "ana");
}

}  // namespace
}  // namespace vesk
