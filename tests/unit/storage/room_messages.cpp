/*
 * Runs posting, paging, importing and deleting of room messages against a real store on disk, and
 * checks both the returned results and the files left behind. Most tests fill the store through
 * the fixture's posting helpers, act through one of the store functions, then compare ids, whole
 * messages or errors. Some place files, folders or modes directly in the tree to set up states
 * that posting would not produce. Messages are numbered, so an expected value is rebuilt by making
 * the same message again.
 */
#include "storage/room_messages.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/storage_id.hpp"
#include "support/numbered_ids.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Space and room ids double as folder names: a room's files lie under the spaces directory at
// space/room.
constexpr const char* kSpace = "5f0c2b1e-0000-4000-8000-00000000000a";
constexpr const char* kRoom = "5f0c2b1e-0000-4000-8000-00000000000b";
constexpr const char* kOtherRoom = "5f0c2b1e-0000-4000-8000-00000000000c";
// The largest 64-bit value, so the space limit cannot cause a refusal; the store's own quota still
// applies.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// The id of the n-th message a test makes; ordered like n.
std::string message_id(int n) {
    return testing::numbered_id("00000000-0000-4000-8000-", n);
}

// Body and id follow from n alone, so equal arguments give equal messages and two calls with the
// same n clash on the id.
RoomMessage message(int n, std::int64_t created_at, std::string author = "ana") {
    return {std::move(author), "message " + std::to_string(n), created_at, message_id(n)};
}

class RoomMessagesTest : public testing::OneStoreTest<testing::StoreKind::Public> {
  protected:
    // A failed assert leaves only this helper: the test is marked as failed but runs on.
    void post(const RoomMessage& m, const char* room = kRoom) {
        auto posted = post_room_message(store, kSpace, room, m, kNoLimit);
        ASSERT_TRUE(posted.has_value()) << posted.error().message();
    }

    // Posts messages 0..count-1, created one second apart, in a shuffled order.
    void post_numbered(int count) {
        // For count 45 the order is 0, 7, 14, 21, 28, 35, 42, 4 and so on, so a listing in order
        // of arrival would not pass. A multiple of 7 would repeat numbers: 14 gives just 0 and 7.
        for (int i = 0; i < count; ++i) {
            const int n = (i * 7) % count;  // 7 is prime to the counts used, so all are posted
            post(message(n, 1'700'000'000'000 + n * 1000));
        }
    }

    std::vector<std::string> page_ids(const MessagePage& page) {
        std::vector<std::string> ids;
        for (const RoomMessage& m : page.messages) ids.push_back(m.id);
        return ids;
    }

    // Spells out the folder layout independently of the store functions, so a change of layout has
    // to be made here too.
    fs::path room_directory(const char* room = kRoom) {
        return store.spaces_directory() / kSpace / room;
    }
};

// Positions count from the oldest message, which is 0. A page ends just before its cursor and
// reaches back by at most the limit.
struct PageCase {
    int count;
    std::size_t limit;
    std::optional<std::uint64_t> cursor;
    int first;  // the page holds messages first..end-1
    int end;
    // Equals first while older messages remain, and is empty once the page reaches message 0.
    std::optional<std::uint64_t> next_cursor;
};

TEST_F(RoomMessagesTest, PagesRunBackwardsFromTheNewestByCursor) {
    post_numbered(45);
    // With cursor 7 and limit 3 the page starts at 7 - 3 = 4, holds 4, 5 and 6, and hands on 4.
    // Cursor 0 differs from no cursor: nothing lies before it, so the page is empty, whereas no
    // cursor starts at the newest.
    const PageCase cases[] = {
        {45, 40, std::nullopt, 5, 45, 5},  // newest 40, five older remain
        {45, 40, 5, 0, 5, std::nullopt},   // the oldest five
        {45, 40, 100, 5, 45, 5},           // a cursor past the end counts as none
        {45, 40, 45, 5, 45, 5},
        {45, 40, 0, 0, 0, std::nullopt},
        {45, 50, std::nullopt, 0, 45, std::nullopt},
        {45, 1, std::nullopt, 44, 45, 44},
        {45, 3, 7, 4, 7, 4},
        {45, 7, 7, 0, 7, std::nullopt},  // exactly the rest: no further page
    };
    for (const PageCase& c : cases) {
        auto page = list_room_messages(store, kSpace, kRoom, c.limit, c.cursor);
        ASSERT_TRUE(page.has_value()) << page.error().message();
        std::vector<std::string> expected;
        // Pages go back in time, but inside a page messages run from oldest to newest.
        for (int n = c.first; n < c.end; ++n) expected.push_back(message_id(n));
        const std::string label = "limit " + std::to_string(c.limit) + " cursor " +
                                  (c.cursor ? std::to_string(*c.cursor) : "none");
        EXPECT_EQ(page_ids(*page), expected) << label;
        EXPECT_EQ(page->next_cursor, c.next_cursor) << label;
    }
}

// Time -20 must come first; compared as unsigned it would come last. Messages 3 and 2 share time
// 5000 and are posted in reverse, so only the id can put 2 ahead. Message 9 has time 1 and would
// show up second if rooms were mixed.
TEST_F(RoomMessagesTest, OrderIsSignedTimeThenIdAndOtherRoomsStayApart) {
    post(message(3, 5000));
    post(message(2, 5000));
    post(message(1, -20));
    post(message(0, 9000));
    post(message(9, 1), kOtherRoom);
    auto page = list_room_messages(store, kSpace, kRoom, 40, std::nullopt);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page_ids(*page), (std::vector<std::string>{message_id(1), message_id(2),
                                                         message_id(3), message_id(0)}));
    EXPECT_EQ(page->messages[0], message(1, -20));
}

// Nothing has been posted, so the room has no folder; that counts as success with no messages, not
// as a failure.
TEST_F(RoomMessagesTest, UnknownRoomIsAnEmptyPage) {
    auto page = list_room_messages(store, kSpace, kRoom, 40, std::nullopt);
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(page->messages.empty());
    EXPECT_EQ(page->next_cursor, std::nullopt);
}

TEST_F(RoomMessagesTest, PageRequestsWithBadIdsOrLimitsAreInvalid) {
    // The room id ending in a slash has the length of a real id, so a length check alone would let
    // it through. Limits 0 and 51 lie just outside the accepted range; the paging test uses 1 and
    // 50.
    const std::tuple<std::string, std::string, std::size_t> cases[] = {
        {"../../../../../../../../../../../etc", kRoom, 40},
        {kSpace, "5f0c2b1e-0000-4000-8000-00000000000/", 40},
        {kSpace, "kesta", 40},
        {kSpace, kRoom, 0},
        {kSpace, kRoom, 51},
    };
    for (const auto& [space, room, limit] : cases) {
        auto page = list_room_messages(store, space, room, limit, std::nullopt);
        ASSERT_FALSE(page.has_value()) << space << " " << room << " " << limit;
        EXPECT_EQ(page.error(), StorageError::invalid("Message page is invalid."));
    }
}

TEST_F(RoomMessagesTest, FilesThatAreNotReadableMessagesAreSkipped) {
    post(message(1, 1000));
    write_file(room_directory() / (message_id(2) + ".message.json"), "{\"author\":");
    // This parses as JSON but lacks createdAt, so it is no complete message.
    write_file(room_directory() / (message_id(3) + ".message.json"),
               R"({"author":"ana","body":"no time","id":")" + message_id(3) + "\"}");
    // The content is a valid record, here and in notes.json, so the file name alone must keep it
    // out.
    write_file(room_directory() / (message_id(4) + ".message.json.tmp"),
               json::record_text(message(4, 1)));
    write_file(room_directory() / "notes.json", json::record_text(message(5, 1)));
    fs::create_directories(room_directory() / (message_id(6) + ".message.json"));
    // Opening a fifo for reading normally blocks until a writer appears, so a reader that did not
    // check the file type could hang here.
    ASSERT_EQ(::mkfifo((room_directory() / (message_id(7) + ".message.json")).c_str(), 0600), 0);

    auto page = list_room_messages(store, kSpace, kRoom, 40, std::nullopt);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page_ids(*page), std::vector<std::string>{message_id(1)});
    // A single read agrees with the listing and reports absent, not an error. Messages 4 and 5
    // have no file under the name built from their id, so they are left out.
    for (int n : {2, 3, 6, 7})
        EXPECT_EQ(read_room_message(store, kSpace, kRoom, message_id(n)), std::nullopt) << n;
}

TEST_F(RoomMessagesTest, PostedMessageIsWrittenWholeUnderItsRoom) {
    const RoomMessage posted = message(1, 1'700'000'000'000, "bo");
    post(posted);
    const fs::path file = room_directory() / (message_id(1) + ".message.json");
    // Compares the exact text, so key order, spacing and the number form of createdAt are all
    // fixed.
    EXPECT_EQ(testing::read_file(file),
              R"({"author":"bo","body":"message 1","createdAt":1700000000000,"id":")" +
                  message_id(1) + "\"}");
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    EXPECT_EQ(read_room_message(store, kSpace, kRoom, message_id(1)), posted);
}

TEST_F(RoomMessagesTest, PostRefusesBadBodiesAndIdsBeforeTouchingTheTree) {
    // Everything but the body stays valid, so the body alone decides the refusal.
    auto with_body = [](std::string body) {
        RoomMessage m = message(1, 1000);
        m.body = std::move(body);
        return m;
    };
    RoomMessage bad_id = message(1, 1000);
    bad_id.id = "../../../../../../../../../../x.json";
    // 4001 characters are one too many, and the last check accepts 4000. Each x is one byte, so
    // this pair does not tell whether bytes or characters are counted.
    const std::tuple<std::string, std::string, RoomMessage> refused[] = {
        {kSpace, kRoom, with_body("")},
        {kSpace, kRoom, with_body(" \t\n ")},
        {kSpace, kRoom, with_body("\u3000\u00a0")},  // Unicode spaces only
        {kSpace, kRoom, with_body(std::string(4001, 'x'))},
        {kSpace, kRoom, bad_id},
        {"../../../../../../../../../../../x", kRoom, message(1, 1000)},
        {kSpace, "5F0C2B1E-0000-4000-8000-00000000000/", message(1, 1000)},
    };
    for (const auto& [space, room, m] : refused) {
        auto posted = post_room_message(store, space, room, m, kNoLimit);
        ASSERT_FALSE(posted.has_value()) << space << " " << room << " " << m.id;
        EXPECT_EQ(posted.error(), StorageError::invalid("Message payload is invalid."));
    }
    // Has to run before the accepted post below, which creates folders.
    EXPECT_TRUE(fs::is_empty(store.spaces_directory()));
    EXPECT_TRUE(post_room_message(store, kSpace, kRoom, with_body(std::string(4000, 'x')), kNoLimit)
                    .has_value());
}

TEST_F(RoomMessagesTest, SpaceLimitCountsEveryRoomOfTheSpaceOnly) {
    post(message(1, 1000), kOtherRoom);
    // A file in another space; were it counted, the last post, whose limit fits exactly, would be
    // refused.
    ASSERT_TRUE(post_room_message(store, "5f0c2b1e-0000-4000-8000-0000000000ff", kRoom,
                                  message(2, 1000), kNoLimit)
                    .has_value());
    const std::uint64_t existing =
        fs::file_size(room_directory(kOtherRoom) / (message_id(1) + ".message.json"));
    const RoomMessage next = message(3, 1000);
    const std::uint64_t size = json::record_text(next).size();

    // One byte short of the existing file plus the new record. The refusal must not leave an empty
    // room folder; with that one byte more the post goes through, so the limit is inclusive.
    auto refused = post_room_message(store, kSpace, kRoom, next, existing + size - 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), StorageError::full());
    EXPECT_FALSE(fs::exists(room_directory()));
    EXPECT_TRUE(post_room_message(store, kSpace, kRoom, next, existing + size).has_value());
}

TEST_F(RoomMessagesTest, StoreQuotaAppliesWithinTheSpaceLimit) {
    // The key names and the id alone take more than 50 bytes, so the record cannot fit although
    // the space limit is at its maximum.
    store.quota_bytes = 50;
    auto refused = post_room_message(store, kSpace, kRoom, message(1, 1000), kNoLimit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), StorageError::full());
}

TEST_F(RoomMessagesTest, UnmeasurableSpaceFolderIsAnIoFailureNotAnEmptySpace) {
    post(message(1, 1000), kOtherRoom);
    // Lets the child reach the store inside the temporary folder after it has changed user.
    fs::permissions(directory.path(), fs::perms::all);
    // With mode 0 the other room's files cannot be listed, so the space's size is unknown. Taking
    // that as zero would let a post slip past the limit.
    ASSERT_EQ(::chmod(room_directory(kOtherRoom).c_str(), 0), 0);
    // Permissions do not stop root, so the attempt runs in a child without root's rights.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // The child leaves through _exit so that it does not run the test's cleanup on the folder it
    // shares with the parent. The group is dropped before the user, because after setuid it would
    // no longer have the right to change it.
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        auto posted = post_room_message(store, kSpace, kRoom, message(2, 1000), kNoLimit);
        ::_exit(!posted && posted.error().kind() == StorageErrorKind::Io ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(room_directory(kOtherRoom).c_str(), 0755);
    // The mode is restored ahead of these checks, since a failed assert returns at once and a
    // closed folder would hinder removal of the tree. The exit status has meaning only if the
    // child exited normally.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the post did not fail with Io; 2: could not drop root";
    EXPECT_FALSE(fs::exists(room_directory()));
}

TEST_F(RoomMessagesTest, OnlyTheAuthorOrTheSpaceOwnerDeletes) {
    post(message(1, 1000, "ana"));
    post(message(2, 1000, "ana"));
    const fs::path first = room_directory() / (message_id(1) + ".message.json");

    auto foreign = delete_room_message(store, kSpace, kRoom, message_id(1), "bo", false);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error(), StorageError::forbidden());
    EXPECT_TRUE(fs::exists(first));
    EXPECT_EQ(delete_room_message(store, kSpace, kRoom, message_id(1), "Ana", false),
              storage_failure(StorageError::forbidden()));  // names compare exactly

    EXPECT_EQ(delete_room_message(store, kSpace, kRoom, message_id(1), "ana", false),
              MessageDeletion::Deleted);
    EXPECT_FALSE(fs::exists(first));
    // The last argument marks the caller as the space owner, which lets bo delete ana's message.
    // Deleting it again then gives Absent, not an error.
    EXPECT_EQ(delete_room_message(store, kSpace, kRoom, message_id(2), "bo", true),
              MessageDeletion::Deleted);
    EXPECT_EQ(delete_room_message(store, kSpace, kRoom, message_id(2), "ana", false),
              MessageDeletion::Absent);
}

TEST_F(RoomMessagesTest, DeletingWhatCannotBeAMessageIsAbsent) {
    post(message(1, 1000));
    write_file(room_directory() / (message_id(2) + ".message.json"), "not json");
    // Without a readable record there is no author to compare; even the owner gets Absent, and the
    // file stays.
    EXPECT_EQ(delete_room_message(store, kSpace, kRoom, message_id(2), "ana", true),
              MessageDeletion::Absent);
    EXPECT_TRUE(fs::exists(room_directory() / (message_id(2) + ".message.json")));
    // Replaces the first three characters with a step up the tree while keeping the id's length.
    EXPECT_EQ(
        delete_room_message(store, kSpace, kRoom, "../" + message_id(1).substr(3), "ana", true),
        MessageDeletion::Absent);
    EXPECT_EQ(delete_room_message(store, kSpace, kOtherRoom, message_id(1), "ana", true),
              MessageDeletion::Absent);
}

TEST_F(RoomMessagesTest, ImportKeepsAnIdenticalCopyAndRefusesADifferentOne) {
    const RoomMessage original = message(1, 1000, "ana");
    ASSERT_TRUE(import_room_message(store, kSpace, kRoom, original).has_value());
    const fs::path file = room_directory() / (message_id(1) + ".message.json");
    const auto written = fs::last_write_time(file);
    // Sets the file time back an hour so that a rewrite would show even on a file system with
    // coarse timestamps.
    fs::last_write_time(file, written - std::chrono::hours(1));

    EXPECT_TRUE(import_room_message(store, kSpace, kRoom, original).has_value());
    EXPECT_EQ(fs::last_write_time(file), written - std::chrono::hours(1));  // not rewritten
    RoomMessage changed = original;
    changed.body = "edited";
    // The same id with another body is a conflict, and the stored message must survive it.
    EXPECT_EQ(import_room_message(store, kSpace, kRoom, changed),
              storage_failure(StorageError::already_exists()));
    EXPECT_EQ(read_room_message(store, kSpace, kRoom, message_id(1)), original);
}

TEST_F(RoomMessagesTest, ListingAllMessagesSpansSpacesAndRoomsNewestFirst) {
    const std::string other_space = "5f0c2b1e-0000-4000-8000-0000000000ff";
    post(message(1, 1000));
    post(message(2, 3000), kOtherRoom);
    post(message(3, 3000));
    ASSERT_TRUE(post_room_message(store, other_space, kRoom, message(4, 2000), kNoLimit));
    // Both stray records carry the newest time, 9000, so they would head the list if folders whose
    // names are not ids were visited.
    write_file(store.spaces_directory() / "stray" / kRoom / (message_id(5) + ".message.json"),
               json::record_text(message(5, 9000)));
    write_file(store.spaces_directory() / kSpace / "stray" / (message_id(6) + ".message.json"),
               json::record_text(message(6, 9000)));

    auto all = list_all_room_messages(store);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    // At time 3000 message 3 precedes message 2, although it was posted later. Higher message id
    // first and lower room id first would both give this order.
    const std::vector<StoredRoomMessage> expected = {
        {kSpace, kRoom, message(3, 3000)},
        {kSpace, kOtherRoom, message(2, 3000)},
        {other_space, kRoom, message(4, 2000)},
        {kSpace, kRoom, message(1, 1000)},
    };
    EXPECT_EQ(*all, expected);
}

}  // namespace
}  // namespace vesk
