/*
 * Drives the counting of how many stored items name an upload through a sequence of file changes.
 * One long-lived AttachmentReferences object watches the store while posts and envelopes are
 * written, replaced, edited, damaged and removed directly on disk. After each step its counts for
 * six uploads are compared with a fixed table and with count_fresh, which starts from the files
 * each time. The steps build on one another, so their order matters, and the whole sequence runs
 * once for each watcher setup.
 */
#include "storage/attachment_references.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "storage/envelope_record.hpp"
#include "storage/payload_store.hpp"
#include "storage/post_record.hpp"
#include "support/file_contents.hpp"
#include "support/manual_clock.hpp"
#include "support/numbered_ids.hpp"
#include "support/storage_fixture.hpp"
#include "support/watcher_setups.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ManualClock;
using testing::overwrite_in_place;
using testing::write_file;

// Upload ids 1 to 6 and item ids from 100 on.
std::string id(int n) {
    // The same id(n) names an item's file and fills the record inside it, so the two agree in the
    // files built below.
    return testing::numbered_id("3e3e3e3e-0000-4000-8000-", n);
}

std::string post_text(int n, std::initializer_list<int> uploads, std::optional<int> quoted = {}) {
    Post post;
    post.author = "ana";
    post.id = id(n);
    for (int upload : uploads)
        post.attachments.push_back(
            {id(upload), "image", "image/png", "a.png", 1, std::nullopt, std::nullopt});
    if (quoted) {
        // A quote shows another node's post: its attachments are not uploads of this store.
        post.quote = QuotedPost{.attachments = {{id(*quoted), "image", "image/png", "q.png", 1,
                                                 std::nullopt, std::nullopt}},
                                .author = "bo",
                                .body = "",
                                .created_at = 1,
                                .id = id(999),
                                .node_id = "elsewhere",
                                .space = "public"};
    }
    return json::record_text(post);
}

std::string envelope_text(int n, std::initializer_list<int> uploads) {
    Envelope envelope;
    envelope.id = id(n);
    envelope.recipient = "bo";
    envelope.sender = "ana";
    for (int upload : uploads) envelope.attachments.push_back({id(upload), "a/b", "a", 1});
    return json::record_text(envelope);
}

// Each step pairs an edit of the files with the counts it must lead to. Index 0 belongs to upload
// 1, hence the upload - 1 in the test.
struct Change {
    const char* what;
    std::function<void(const PayloadStore&)> apply;
    // The expected count of uploads 1 to 6 afterwards.
    std::array<std::size_t, 6> counts;
};

fs::path post_file(const PayloadStore& store, int n) {
    return store.posts_directory() / (id(n) + ".post.json");
}
fs::path envelope_file(const PayloadStore& store, int n) {
    return store.envelopes_directory() / (id(n) + ".envelope.json");
}

// Each row starts from the files the previous rows left, so inserting, dropping or reordering one
// changes the expected counts of those after it.
const Change kChanges[] = {
    {"nothing yet", [](const PayloadStore&) {}, {0, 0, 0, 0, 0, 0}},
    {"a post with two pictures and a quote",
     [](const PayloadStore& store) {
         write_file(post_file(store, 100), post_text(100, {1, 2}, 6));
     },
     {1, 1, 0, 0, 0, 0}},
    {"an envelope sharing one of them and naming another twice",
     [](const PayloadStore& store) {
         // An item counts once per upload however often it names it: upload 3 goes to 1, not 2,
         // while upload 1 goes from 1 to 2 because the post names it too.
         write_file(envelope_file(store, 101), envelope_text(101, {1, 3, 3}));
     },
     {2, 1, 1, 0, 0, 0}},
    {"the post replaced through a temporary, dropping a picture",
     [](const PayloadStore& store) {
         // The rename puts a different file under the old name, so the counts of the replaced one
         // have to go: upload 2 falls to 0 and upload 4 rises to 1.
         write_file(store.posts_directory() / "next.tmp", post_text(100, {1, 4}));
         fs::rename(store.posts_directory() / "next.tmp", post_file(store, 100));
     },
     {2, 0, 1, 1, 0, 0}},
    {"the post edited in place, its modification time restored",
     [](const PayloadStore& store) {
         const fs::path path = post_file(store, 100);
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         // Uploads 4 and 5 have ids of equal length, so the new text is as long as the old. With
         // the modification time put back below, neither size nor that time gives the edit away;
         // the change time still moves, as utimensat cannot set it.
         overwrite_in_place(path, post_text(100, {1, 5}));
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
     },
     {2, 0, 1, 0, 1, 0}},
    {"the envelope no longer parses",
     [](const PayloadStore& store) { overwrite_in_place(envelope_file(store, 101), "{broken"); },
     {1, 0, 0, 0, 1, 0}},
    {"files that are not items: a link, a foreign suffix, a name that is not UTF-8",
     [](const PayloadStore& store) {
         // Each file in this step holds a valid record naming upload 6, so reading any of them by
         // mistake would lift the last count above 0.
         write_file(store.root / "outside.json", post_text(102, {6}));
         fs::create_symlink(store.root / "outside.json", post_file(store, 102));
         write_file(store.posts_directory() / (id(103) + ".post.json.tmp"), post_text(103, {6}));
         write_file(store.envelopes_directory() / "\xff.envelope.json", envelope_text(104, {6}));
     },
     {1, 0, 0, 0, 1, 0}},
    {"an envelope under the name of a post",
     [](const PayloadStore& store) {
         // The record must fit the kind its file name announces. Both files name upload 6, but
         // only the second is an envelope under an envelope name, so the count is 1 rather than 2.
         write_file(post_file(store, 105), envelope_text(105, {6}));
         write_file(envelope_file(store, 106), envelope_text(106, {6}));
     },
     {1, 0, 0, 0, 1, 1}},
    {"the post removed",
     [](const PayloadStore& store) { fs::remove(post_file(store, 100)); },
     {0, 0, 0, 0, 0, 1}},
    {"the envelopes folder removed",
     [](const PayloadStore& store) { fs::remove_all(store.envelopes_directory()); },
     {0, 0, 0, 0, 0, 0}},
    {"the envelopes folder back with one envelope",
     [](const PayloadStore& store) {
         // The folder was removed in the step before, so this step needs it to exist again and the
         // counting to notice files in the new one.
         write_file(envelope_file(store, 107), envelope_text(107, {2, 6}));
     },
     {0, 1, 0, 0, 0, 1}},
};

class AttachmentReferencesTest
    : public testing::OneStoreTest<testing::StoreKind::Public,
                                   ::testing::TestWithParam<testing::WatcherSetup>> {
  protected:
    // One hour, in milliseconds, ahead of the system clock at the time the fixture is built.
    ManualClock later{system_clock().now_millis() + 3'600'000};
};

TEST_P(AttachmentReferencesTest, CountsAreThoseOfAFreshReadAfterEveryChange) {
    // Created before the first change and kept through all of them, so every count after the first
    // row depends on noticing what changed since.
    AttachmentReferences references(store.root, GetParam().mode);
    const Clock& clock =
        GetParam().settled_at_once ? static_cast<const Clock&>(later) : system_clock();
    for (const Change& change : kChanges) {
        SCOPED_TRACE(change.what);
        change.apply(store);
        // An ASSERT inside a step leaves only that step's lambda. Without this check the loop
        // would go on to compare counts for a change that was not fully made.
        if (HasFatalFailure()) return;
        for (int upload = 1; upload <= 6; ++upload) {
            SCOPED_TRACE(upload);
            const std::size_t expected = change.counts[static_cast<std::size_t>(upload - 1)];
            EXPECT_EQ(references.count(id(upload), clock), expected);
            EXPECT_EQ(references.count(id(upload), clock), expected) << "asked again";
            // Takes only the root and shares nothing with the object above, so it also confirms
            // that the table itself is right.
            EXPECT_EQ(AttachmentReferences::count_fresh(store.root, id(upload)), expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, AttachmentReferencesTest, testing::watcher_setups(),
                         testing::watcher_setup_name);

}  // namespace
}  // namespace vesk
