/*
 * Checks how stored files, posts, envelopes and room messages are listed for a caller and deleted
 * by one. A listing is made in steps: catalogue_storage_items takes stock of the store,
 * StorageListing picks and orders what the caller may see, and read fetches an item by its
 * position at the time of asking. The store may change between these steps, and two tests do just
 * that. Deletion goes by kind word and storage key, with rules that differ by kind.
 */
#include "storage/items.hpp"

#include <gtest/gtest.h>

#include "storage/envelopes.hpp"
#include "storage/file_tree.hpp"
#include "storage/posts.hpp"
#include "storage/room_messages.hpp"
#include "storage/uploads.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Gives each test a private store, a way to put finished uploads into it, and short ways to list
// it as a given caller.
class ItemsTest : public testing::OneStoreTest<testing::StoreKind::Private> {
  protected:
    // A completed upload as the store records it, with `bytes` in its data file.
    UploadRecord file(const std::string& id, std::int64_t created_at, std::string metadata,
                      std::optional<std::string> creator, const std::string& bytes) {
        // Offset equals length, as befits a complete upload. The record and the data file are
        // written directly, without the upload calls, so calling this again with the same id
        // replaces both in place. The id must parse, because the result is dereferenced unchecked.
        const UploadRecord record{.complete = true,
                                  .created_at = created_at,
                                  .id = id,
                                  .length = bytes.size(),
                                  .metadata = std::move(metadata),
                                  .offset = bytes.size(),
                                  .updated_at = created_at,
                                  .created_by = std::move(creator),
                                  .public_reservation_id = std::nullopt};
        EXPECT_TRUE(write_atomically(real_file_system(), store.record_path(*StorageId::parse(id)),
                                     json::record_text(record)));
        write_file(store.data_path(*StorageId::parse(id)), bytes);
        return record;
    }

    // `owner` says whether the caller is the node's owner, which is separate from the name in
    // `caller`: "bob" may be either.
    StorageListing listing_of(std::string_view caller, bool owner) {
        return StorageListing(catalogue_storage_items(store).value(), std::string(caller), owner);
    }

    // Every item the listing still finds, in its order.
    static std::vector<StorageItem> items_of(const StorageListing& listing) {
        std::vector<StorageItem> items;
        // The size counts the positions fixed when the listing was made. A read gives nothing for
        // an item that is gone or no longer fits, so the result can be shorter than the size.
        for (std::size_t position = 0; position < listing.size(); ++position)
            if (auto item = listing.read(position)) items.push_back(std::move(*item));
        return items;
    }

    // Catalogues and reads back to back, for tests where nothing changes in between.
    std::vector<StorageItem> listing(std::string_view caller, bool owner) {
        return items_of(listing_of(caller, owner));
    }
};

// As text the ids sort kA < kB < kC, which decides the order of items created at the same time.
const std::string kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kC = "a1b2c3d4-0000-4000-8000-000000000001";

TEST_F(ItemsTest, FilesAreListedNewestFirstWithNamesTypesAndSizes) {
    // "filename photo.png", "filetype image/png"; "filetype text/html" is not served as a type.
    file(kA, 100, "filename cGhvdG8ucG5n,filetype aW1hZ2UvcG5n", "ana", "12345");
    // No creator, no file name and no bytes: this upload shows what the listing falls back to.
    file(kB, 200, "filetype dGV4dC9odG1s", std::nullopt, "");
    file(kC, 100, "", "bob", "123");

    const auto items = listing("ana", false);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].id, kB);  // newest
    EXPECT_EQ(items[1].id, kC);  // same time as kA, larger id first
    EXPECT_EQ(items[2].id, kA);

    EXPECT_EQ(items[2].to_json(), json::Json::parse(R"({"completed":true,"createdAt":100,
        "deletable":true,"id":")" + kA + R"(","kind":"file","mimeType":"image/png",
        "name":"photo.png","owner":"ana","sizeBytes":5,"storageKey":")" +
                                                    kA + R"("})"));
    EXPECT_EQ(items[0].mime_type, std::nullopt);
    // Without a file name in the metadata the id plus ".bin" serves as the name.
    EXPECT_EQ(items[0].name, kB + ".bin");
    EXPECT_EQ(items[0].owner, "");
    EXPECT_FALSE(items[0].to_json().contains("preview"));
    // Absent values are left out of the JSON, not written as null.
    EXPECT_FALSE(items[0].to_json().contains("mimeType"));
}

TEST_F(ItemsTest, OnlyTheOwnerAndTheUploaderMayDeleteAFile) {
    file(kA, 1, "", "ana", "x");
    file(kB, 2, "", std::nullopt, "x");
    // Each row holds the caller, whether it is the owner, and whether it may delete kA and kB. The
    // row with the empty caller matters for kB: a missing uploader must not match an empty name.
    for (const auto& [caller, owner, deletable_a, deletable_b] :
         {std::tuple{"ana", false, true, false}, std::tuple{"bob", false, false, false},
          std::tuple{"", false, false, false}, std::tuple{"bob", true, true, true}}) {
        const auto items = listing(caller, owner);
        ASSERT_EQ(items.size(), 2u);
        // kB is newer and comes first, so kA is at index 1.
        EXPECT_EQ(items[1].deletable, deletable_a) << caller;
        EXPECT_EQ(items[0].deletable, deletable_b) << caller;
    }
}

TEST_F(ItemsTest, AnIncompleteUploadShowsItsOffsetWhenItsDataFileIsGone) {
    auto upload = create_upload(testing::direct_lock(store), 50, "", "ana", std::nullopt).value();
    fs::remove(store.data_path(*StorageId::parse(upload.id)));
    const auto items = listing("ana", false);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].completed);
    // The new upload has received nothing, so the size is its offset 0 and not the announced
    // length of 50.
    EXPECT_EQ(items[0].size_bytes, 0u);
}

TEST_F(ItemsTest, DeletingAFileFollowsTheUploadRules) {
    file(kA, 1, "", "ana", "x");
    // The refusal must leave the file in place, or the uploader's deletion on the next line would
    // fail.
    EXPECT_EQ(delete_storage_item(store, "file", kA, "bob", false).error().kind(),
              StorageErrorKind::Forbidden);
    EXPECT_TRUE(delete_storage_item(store, "file", kA, "ana", false));
    EXPECT_TRUE(listing("ana", true).empty());
    EXPECT_EQ(delete_storage_item(store, "file", kA, "ana", true).error().kind(),
              StorageErrorKind::NotFound);
    // A word that names no kind is answered like a missing item, not with an error of its own.
    EXPECT_EQ(delete_storage_item(store, "folder", kA, "ana", true).error().kind(),
              StorageErrorKind::NotFound);
}

const std::string kSpace = "5d1c0a52-0c0d-4a8e-9a55-3b1a4c4f2f10";
const std::string kRoom = "6e2d1b63-1d1e-4b9f-8b66-4c2b5d503021";

// Fills the store with one post, two envelopes and two room messages. Their times are 50 for kE,
// 40 for kD, 30 for kA, 20 for kB and 10 for kC, so newest first reads kE, kD, kA, kB, kC across
// all kinds.
class TextItemsTest : public ItemsTest {
  protected:
    void SetUp() override {
        ItemsTest::SetUp();
        Post post;
        post.author = "ana";
        // 201 characters in 202 bytes, since the last character takes two bytes in UTF-8. That is
        // long enough for the preview to be cut at 180.
        post.body = std::string(200, 'p') + "\xc3\xa9";
        post.created_at = 30;
        post.id = kA;
        ASSERT_TRUE(create_post(store, post, "ana", std::nullopt));

        // ana has a part in kB but none in kC, so each envelope is hidden from someone.
        for (const auto& [id, sender, recipient, at] :
             {std::tuple{kB, "ana", "bo", 20}, std::tuple{kC, "cy", "dee", 10}}) {
            Envelope envelope;
            envelope.body = "h\xc3\xa9llo";
            envelope.created_at = at;
            envelope.id = id;
            envelope.recipient = recipient;
            envelope.sender = sender;
            ASSERT_TRUE(create_envelope(store, envelope, sender, std::nullopt));
        }
        for (const auto& [id, author, at] : {std::tuple{kD, "bo", 40}, std::tuple{kE, "cy", 50}})
            ASSERT_TRUE(import_room_message(
                store, kSpace, kRoom, RoomMessage{author, "hi " + std::string(author), at, id}));
    }

    // Reduces items to their storage keys, so that one comparison checks both the selection and
    // the order. The key is the plain id except for messages, whose key also names the space and
    // the room.
    static std::vector<std::string> keys(const std::vector<StorageItem>& items) {
        std::vector<std::string> listed;
        for (const StorageItem& item : items) listed.push_back(item.storage_key);
        return listed;
    }

    static inline const std::string kD = "b1b2c3d4-0000-4000-8000-000000000002";
    static inline const std::string kE = "c1b2c3d4-0000-4000-8000-000000000003";
};

TEST_F(TextItemsTest, TheOwnerSeesEveryPostEnvelopeAndMessageNewestFirst) {
    const auto items = listing("owner", true);
    // kC passes between cy and dee, yet the owner sees it too.
    EXPECT_EQ(keys(items), (std::vector<std::string>{message_key(kSpace, kRoom, kE),
                                                     message_key(kSpace, kRoom, kD), kA, kB, kC}));
    for (const StorageItem& item : items) EXPECT_TRUE(item.deletable) << item.storage_key;

    EXPECT_EQ(items[0].to_json(), json::Json::parse(R"({"completed":true,"createdAt":50,
        "deletable":true,"id":")" + kE + R"(","kind":"kesta-message","name":"Kesta message",
        "owner":"cy","preview":"hi cy","sizeBytes":5,"storageKey":")" +
                                                    message_key(kSpace, kRoom, kE) + R"("})"));
    // The preview counts characters, not bytes; the size counts bytes.
    EXPECT_EQ(items[2].preview, std::string(180, 'p'));
    // The size covers the whole body, 200 + 2 bytes, and not just the 180 characters previewed.
    EXPECT_EQ(items[2].size_bytes, 202u);
    EXPECT_EQ(items[2].name, "Zuno post");
    EXPECT_EQ(items[2].owner, "ana");
    EXPECT_EQ(items[3].name, "Mivo message");
    EXPECT_EQ(items[3].owner, "ana");
    EXPECT_EQ(items[3].preview, "h\xc3\xa9llo");
    // Five characters, one of them two bytes long.
    EXPECT_EQ(items[3].size_bytes, 6u);
}

TEST_F(TextItemsTest, OthersSeeAllPostsButOnlyTheirEnvelopesAndTheirOwnMessages) {
    for (const auto& [caller, expected] : {
             // bo sees kB as its recipient and cy sees kC as its sender; eve has a part in nothing
             // and is left with the post.
             std::pair{"bo", std::vector<std::string>{message_key(kSpace, kRoom, kD), kA, kB}},
             std::pair{"cy", std::vector<std::string>{message_key(kSpace, kRoom, kE), kA, kC}},
             std::pair{"eve", std::vector<std::string>{kA}},
         }) {
        const auto items = listing(caller, false);
        EXPECT_EQ(keys(items), expected) << caller;
        for (const StorageItem& item : items)
            EXPECT_EQ(item.deletable, item.kind != ItemKind::Post) << caller << item.storage_key;
    }
    // As the post's author ana may delete it, and she sees kB because she sent it.
    const auto ana = listing("ana", false);
    ASSERT_EQ(keys(ana), (std::vector<std::string>{kA, kB}));
    EXPECT_TRUE(ana[0].deletable);
}

// The cases run in order on one store, so a deletion that succeeds sets up the NotFound after it.
// An envelope the caller has no part in is NotFound, while another's post or message is Forbidden.
// A message key with two parts instead of three is NotFound even for the owner.
TEST_F(TextItemsTest, DeletionFollowsEachKindsRules) {
    const std::string message = message_key(kSpace, kRoom, kD);
    const std::vector<
        std::tuple<std::string, std::string, std::string, bool, std::optional<StorageErrorKind>>>
        cases = {
            {"zuno-post", kA, "bo", false, StorageErrorKind::Forbidden},
            {"zuno-post", kA, "ana", false, std::nullopt},
            {"zuno-post", kA, "ana", false, StorageErrorKind::NotFound},
            {"mivo-envelope", kB, "cy", false, StorageErrorKind::NotFound},
            {"mivo-envelope", kB, "bo", false, std::nullopt},
            {"mivo-envelope", kB, "bo", false, StorageErrorKind::NotFound},
            {"kesta-message", message, "cy", false, StorageErrorKind::Forbidden},
            {"kesta-message", kSpace + "." + kRoom, "owner", true, StorageErrorKind::NotFound},
            {"kesta-message", message, "owner", true, std::nullopt},
            {"kesta-message", message, "owner", true, StorageErrorKind::NotFound},
        };
    for (const auto& [kind, key, caller, owner, failure] : cases) {
        const auto deleted = delete_storage_item(store, kind, key, caller, owner);
        // A deletion that succeeds against expectation becomes nullopt here, which differs from
        // the expected kind and fails the check.
        if (failure)
            EXPECT_EQ(deleted ? std::nullopt : std::optional(deleted.error().kind()), failure)
                << kind << " " << caller;
        else
            EXPECT_TRUE(deleted) << kind << " " << caller;
    }
    EXPECT_EQ(keys(listing("owner", true)),
              (std::vector<std::string>{message_key(kSpace, kRoom, kE), kC}));
}

// The files are read after the node state lock is let go, so other requests may change the
// store between the catalogue and the reading.
TEST_F(TextItemsTest, ItemsAreReadAsTheyAreAfterTheCatalogueWasTaken) {
    const std::string kept = "d1b2c3d4-0000-4000-8000-000000000004";
    const std::string terminated = "e1b2c3d4-0000-4000-8000-000000000005";
    file(kept, 60, "", "ana", "12345");
    file(terminated, 70, "", "ana", "x");
    // Taken before the changes below; the listing is built from it only afterwards.
    const ItemCatalogue catalogue = catalogue_storage_items(store).value();

    ASSERT_TRUE(delete_storage_item(store, "file", terminated, "ana", false));
    ASSERT_TRUE(delete_storage_item(store, "mivo-envelope", kB, "ana", false));
    ASSERT_TRUE(
        delete_storage_item(store, "kesta-message", message_key(kSpace, kRoom, kD), "bo", false));
    // Same id and time, but another uploader and 7 bytes instead of 5.
    file(kept, 60, "", "bo", "1234567");

    const auto items = items_of(StorageListing(catalogue, "owner", true));
    // The three deleted items drop out without an error, and the others keep their order.
    EXPECT_EQ(keys(items),
              (std::vector<std::string>{kept, message_key(kSpace, kRoom, kE), kA, kC}));
    EXPECT_EQ(items[0].owner, "bo");
    EXPECT_EQ(items[0].size_bytes, 7u);
}

// A listing is made in one pass and its items read again as they are sent; what changes in between
// must neither break the order nor show a caller what is no longer theirs to see.
TEST_F(TextItemsTest, WhatChangesBetweenMakingAListingAndReadingItIsReadAsItIsNowOrLeftOut) {
    const std::string kept = "d1b2c3d4-0000-4000-8000-000000000004";
    const std::string terminated = "e1b2c3d4-0000-4000-8000-000000000005";
    // This file goes from time 80 to 5, which would put it last instead of first.
    const std::string moved_in_time = "f1b2c3d4-0000-4000-8000-000000000006";
    file(kept, 60, "", "ana", "12345");
    file(terminated, 70, "", "ana", "x");
    file(moved_in_time, 80, "", "ana", "x");
    // Here the listing itself is made before the changes, so its positions and order are already
    // fixed when they happen.
    const StorageListing made = listing_of("ana", false);
    ASSERT_EQ(made.size(), 5u);  // three files, the post and the envelope ana sent

    ASSERT_TRUE(delete_storage_item(store, "file", terminated, "ana", false));
    file(kept, 60, "", "bo", "1234567");
    file(moved_in_time, 5, "", "ana", "x");
    ASSERT_TRUE(delete_storage_item(store, "zuno-post", kA, "ana", false));
    // The envelope ana sent now lies between two others.
    Envelope handed_on;
    handed_on.body = "h\xc3\xa9llo";
    // The time stays 20, so if the envelope drops out it is because its sender and recipient
    // changed, not because it moved.
    handed_on.created_at = 20;
    handed_on.id = kB;
    handed_on.recipient = "dee";
    handed_on.sender = "cy";
    // Overwrites the stored envelope in place, under the same id.
    write_file(store.envelopes_directory() / (kB + ".envelope.json"), json::record_text(handed_on));

    const auto items = items_of(made);
    // Of the five positions, two items were deleted, one changed its time and one is no longer
    // ana's to see. The file that only changed its uploader and bytes remains.
    ASSERT_EQ(keys(items), std::vector<std::string>{kept});
    EXPECT_EQ(items[0].owner, "bo");
    EXPECT_EQ(items[0].size_bytes, 7u);
    // bo is the uploader now, so ana still sees the file but may no longer delete it.
    EXPECT_FALSE(items[0].deletable);
    // Another listing sees the file at its new place, and the envelope no more.
    EXPECT_EQ(keys(listing("ana", false)), (std::vector<std::string>{kept, moved_in_time}));
}

TEST(MessageKeyTest, AKeySplitsIntoExactlyThreeParts) {
    const auto key = split_message_key("s.r.m");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->space_id, "s");
    EXPECT_EQ(key->room_id, "r");
    EXPECT_EQ(key->message_id, "m");
    // Too few parts, too many and empty ones are all refused; "s.r.m.x" does not become a message
    // id "m.x".
    for (std::string_view bad : {"s.r", "s.r.m.x", "s..m", ".r.m", "s.r.", "", "srm"})
        EXPECT_FALSE(split_message_key(bad)) << bad;
    EXPECT_EQ(message_key("s", "r", "m"), "s.r.m");
}

// Each kind survives the way to its word and back, while a change of case, a plural or an
// underscore for the hyphen is refused.
TEST(ItemKindTest, KindWordsAreExact) {
    for (ItemKind kind : {ItemKind::File, ItemKind::Post, ItemKind::Envelope, ItemKind::Message})
        EXPECT_EQ(parse_item_kind(item_kind_word(kind)), kind);
    for (std::string_view bad : {"File", "files", "", "zuno_post"})
        EXPECT_FALSE(parse_item_kind(bad)) << bad;
}

}  // namespace
}  // namespace vesk
