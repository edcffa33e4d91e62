/*
 * Checks how a store takes over items that already have an id elsewhere and how it lets them go
 * again. File bodies go through put_moved_file, which admits the declared length, receives the
 * body into a temporary, renames that to the data path and then writes the upload record. Posts,
 * envelopes and room messages arrive as parsed JSON through import_storage_item, and
 * remove_moved_item deletes by kind and key. The tests look at both the returned error and what is
 * left on disk, since a repeated call must succeed and a refused one must leave nothing new.
 */
#include "storage/moves.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <future>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "storage/envelopes.hpp"
#include "storage/items.hpp"
#include "storage/posts.hpp"
#include "storage/room_messages.hpp"
#include "storage/uploads.hpp"
#include "support/scripted_source.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::direct_lock;
using testing::read_file;
using testing::ScriptedSource;
using testing::write_file;

// The files, posts, envelopes and messages here share this one id; they do not collide because the
// store keeps them apart by kind.
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The time 1234 is far from any real clock, so a record that carries it took it from the
// description and not from the moment of receipt. Passing std::nullopt describes a file without an
// owner.
MovedFile photo(std::optional<std::string> owner = "ana") {
    return MovedFile{"filename cC5wbmc=,filetype aW1hZ2UvcG5n", 1234, std::move(owner)};
}

class MovesTest : public testing::OneStoreTest<testing::StoreKind::Private> {
  protected:
    // Declares bytes.size() as the length, so the body matches its declared length here. Tests
    // that need a mismatch, or want to count reads, call put_moved_file with their own source.
    StorageStatus put(const std::string& bytes, const MovedFile& file = photo(),
                      std::string_view id = kId) {
        ScriptedSource body(bytes, 1000);
        return put_moved_file(direct_lock(store), id, bytes.size(), file, body);
    }

    // The parsed form is what the path functions take, while put_moved_file and load_upload take
    // the text. The unchecked dereference relies on kId being well formed.
    const StorageId id = *StorageId::parse(kId);
    // Lists temporaries as well as data files. Records lie outside this directory, so a finished
    // receive leaves one entry. Directory order is unspecified, so compare the result with an
    // empty or one-element list, or sort it first.
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(store.files_directory()))
            found.push_back(entry.path());
        return found;
    }
};

// The text is 11 bytes long, so a complete record has both length and offset at 11. Time, metadata
// and owner must come from the description unchanged.
TEST_F(MovesTest, AReceivedFileBecomesACompletedUploadWithTheSourcesDescription) {
    ASSERT_TRUE(put("moved bytes"));
    EXPECT_EQ(read_file(store.data_path(id)), "moved bytes");
    const auto record = load_upload(store, kId).value();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->complete);
    EXPECT_EQ(record->length, 11u);
    EXPECT_EQ(record->offset, 11u);
    EXPECT_EQ(record->created_at, 1234);
    EXPECT_EQ(record->metadata, photo().metadata);
    EXPECT_EQ(record->created_by, "ana");
    EXPECT_EQ(record->public_reservation_id, std::nullopt);
    EXPECT_FALSE(fs::exists(store.move_temporary_path(id)));
}

TEST_F(MovesTest, TheSameFileAgainSucceedsWithoutReadingItsBody) {
    ASSERT_TRUE(put("moved bytes"));
    ScriptedSource body("moved bytes");
    // The declared length and the description are enough to recognise the stored file, so the
    // answer comes before the body is touched. A sender that repeats a move therefore need not
    // send the bytes again.
    EXPECT_TRUE(put_moved_file(direct_lock(store), kId, 11, photo(), body));
    EXPECT_EQ(body.reads, 0);
}

TEST_F(MovesTest, AnyOtherFileUnderATakenIdIsRefused) {
    ASSERT_TRUE(put("moved bytes"));
    MovedFile other_time = photo();
    other_time.created_at = 1;
    MovedFile other_metadata = photo();
    other_metadata.metadata = "filename b3RoZXI=";
    // Each case departs from the stored file in one respect: another owner, no owner, another
    // time, other metadata, or 12 bytes where 11 are stored. Together they pin down which fields
    // make up "the same file".
    const std::pair<std::string, MovedFile> cases[] = {
        {"moved bytes", photo("bob")}, {"moved bytes", photo(std::nullopt)},
        {"moved bytes", other_time},   {"moved bytes", other_metadata},
        {"moved bytes!", photo()},
    };
    for (const auto& [bytes, file] : cases)
        EXPECT_EQ(put(bytes, file).error().kind(), StorageErrorKind::AlreadyExists) << bytes;

    // A data file shorter than its record no longer counts as the same file.
    ::truncate(store.data_path(id).c_str(), 3);
    // The record still says 11 bytes while the data file now has 3. The id stays taken: the
    // receive reports the conflict and does not repair the file.
    EXPECT_EQ(put("moved bytes").error().kind(), StorageErrorKind::AlreadyExists);
}

TEST_F(MovesTest, AnUploadInProgressOrAnUnreadableRecordBlocksTheId) {
    // This upload gets an id from the store and has a record but no finished data, so its id must
    // not be handed to a moved file.
    auto upload = create_upload(testing::direct_lock(store), 5, "", "ana", std::nullopt).value();
    EXPECT_EQ(put("12345", photo(), upload.id).error().kind(), StorageErrorKind::AlreadyExists);
    // A lone brace does not parse. The receive must report Io here, because treating an unreadable
    // record as absent would let it overwrite an upload whose state is unknown.
    write_file(store.record_path(id), "{");
    EXPECT_EQ(put("12345").error().kind(), StorageErrorKind::Io);
}

// A receive that ended with its process leaves its temporary, or, ended between putting the file
// in place and recording it, a data file without a record: neither blocks the next receive.
TEST_F(MovesTest, WhatAnEndedReceiveLeftIsReplaced) {
    // Each round plants one kind of leftover. The planted text is longer than "whole file", so
    // bytes kept from it would show up in the comparison below.
    for (const fs::path& leftover : {store.move_temporary_path(id), store.data_path(id)}) {
        write_file(leftover, "half a file from a process that died");
        ASSERT_TRUE(put("whole file")) << leftover;
        EXPECT_EQ(read_file(store.data_path(id)), "whole file");
        // One entry means that the temporary is gone as well, whichever of the two names the
        // leftover had.
        EXPECT_EQ(leftovers(), std::vector<fs::path>{store.data_path(id)});
        // Frees the id for the next round, which would otherwise find a record beside the planted
        // file and be refused.
        ASSERT_TRUE(remove_moved_item(store, "file", kId));
    }
}

// The test plays a receive of the same id under way by holding its temporary's lock: a second
// receive waits for it, and what it ends with decides what the second one does.
TEST_F(MovesTest, AReceiveOfTheSameIdUnderWayIsWaitedFor) {
    // O_EXCL makes this fail if an earlier temporary is still there. A flock lock belongs to the
    // open file description, so it holds off a second open of the file even within this process.
    // The caller keeps the lock for as long as it keeps the returned descriptor. EXPECT is used
    // because ASSERT cannot return from a lambda that yields a value.
    const auto under_way = [&] {
        UniqueFd temporary(::open(store.move_temporary_path(id).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        EXPECT_TRUE(temporary);
        EXPECT_EQ(::flock(temporary.get(), LOCK_EX), 0);
        return temporary;
    };
    // Runs on its own thread, since the call blocks until the lock is released. The body is
    // captured by reference and must outlive the future.
    const auto second_receive = [&](ScriptedSource& body) {
        return std::async(std::launch::async, [&] {
            return put_moved_file(direct_lock(store), kId, 11, photo(), body);
        });
    };

    // The first one stores the same file: the second succeeds without reading its body.
    UniqueFd first = under_way();
    ScriptedSource same("moved bytes");
    auto waiting = second_receive(same);
    // A timeout shows that the second receive is still blocked after 200 ms. Without the wait it
    // would have finished or failed by then.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    ASSERT_TRUE(write_all(first.get(), "moved bytes"));
    ASSERT_EQ(::rename(store.move_temporary_path(id).c_str(), store.data_path(id).c_str()), 0);
    // The record matches photo() and the 11 bytes, so the waiting receive sees its own file. The
    // updated_at of 0 does not matter, as a MovedFile carries no such time to compare with.
    write_file(store.record_path(id), json::record_text(UploadRecord{
                                          .complete = true,
                                          .created_at = photo().created_at,
                                          .id = std::string(kId),
                                          .length = 11,
                                          .metadata = photo().metadata,
                                          .offset = 11,
                                          .updated_at = 0,
                                          .created_by = photo().owner,
                                          .public_reservation_id = std::nullopt,
                                      }));
    // The lock may go only now that both data and record are in place. Released before the record
    // was written, it would let the second receive find a data file without a record and replace
    // it.
    first.reset();
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(same.reads, 0);
    ASSERT_TRUE(remove_moved_item(store, "file", kId));

    // The first one fails and removes its temporary: the second receives the file itself.
    first = under_way();
    // This text is also 11 bytes, the length second_receive declares, but differs from the first
    // file, so the final read shows whose bytes were stored.
    ScriptedSource own("own bytes!!");
    waiting = second_receive(own);
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    // The name is removed while the lock is still held. A waiter that went on writing into the
    // unlinked file would leave nothing at the data path, so it has to end up with a temporary
    // that still has its name.
    ASSERT_EQ(::unlink(store.move_temporary_path(id).c_str()), 0);
    first.reset();
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(read_file(store.data_path(id)), "own bytes!!");
}

TEST_F(MovesTest, ABodyThatEndsEarlyLeavesNothingBehind) {
    ScriptedSource body("only part");
    // 100 bytes are declared and 9 arrive. The shortfall is known only at the end of the body,
    // after the temporary exists, so the failure path has to remove it.
    const auto received = put_moved_file(direct_lock(store), kId, 100, photo(), body);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), StorageError::invalid("Upload payload is incomplete."));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(load_upload(store, kId).value());

    // A body that stalls past the time-out or is reset is the client's doing just the same.
    ScriptedSource failing("part", 1000, "Connection reset by peer (os error 104)");
    // The source's own error text is not passed on: a broken connection gives the same error value
    // as a short body.
    EXPECT_EQ(put_moved_file(direct_lock(store), kId, 100, photo(), failing).error(),
              StorageError::invalid("Upload payload is incomplete."));
    EXPECT_TRUE(leftovers().empty());
    // Two failed receives have left the id free, so a complete one goes through.
    EXPECT_TRUE(put("next try"));
}

TEST_F(MovesTest, MalformedDescriptionsAndOversizedFilesAreRefusedBeforeWriting) {
    MovedFile negative = photo();
    negative.created_at = -1;
    MovedFile line_break = photo();
    line_break.metadata += "\r\nx";
    MovedFile too_long = photo();
    // One byte over the limit, to test the boundary itself.
    too_long.metadata = std::string(kMaxUploadMetadataBytes + 1, 'a');
    for (const MovedFile& file : {negative, line_break, too_long})
        EXPECT_EQ(put("x", file).error(), StorageError::invalid("Upload metadata is invalid."));
    // A malformed id is reported with the same error as a malformed description.
    EXPECT_EQ(put("x", photo(), "not-an-id").error(),
              StorageError::invalid("Upload metadata is invalid."));

    ScriptedSource huge("");
    // The body is empty, so reading it would have given the "incomplete" error. Getting Full shows
    // that the declared length alone was refused.
    EXPECT_EQ(put_moved_file(direct_lock(store), kId, 1'000'001, photo(), huge).error().kind(),
              StorageErrorKind::Full);
    EXPECT_TRUE(leftovers().empty());
}

// The store may fill while the body arrives without the lock: admission is asked again before the
// file is put in place.
TEST_F(MovesTest, AStoreThatFilledWhileTheBodyArrivedRefusesIt) {
    int changes = 0;
    // Stands in for both functions of the StoreLock, so the count covers each step run under the
    // lock, whichever of the two runs it. The first step comes before the body and the second
    // after it. The quota drops to 10 just before the second step runs, which then has no room for
    // 11 bytes.
    const auto run = [&](const StoreStep& step) {
        if (++changes == 2) store.quota_bytes = 10;
        return step(store);
    };
    ScriptedSource body("moved bytes");
    EXPECT_EQ(put_moved_file(StoreLock{run, run}, kId, 11, photo(), body).error().kind(),
              StorageErrorKind::Full);
    // Exactly two steps: the refused one is not followed by another that records the file. The
    // read count below shows that the first admission had passed.
    EXPECT_EQ(changes, 2);
    EXPECT_GE(body.reads, 1);
    EXPECT_TRUE(leftovers().empty());
}

// Throws when the test's own JSON does not parse, so a typing mistake in a test cannot pass for a
// refused import.
StorageStatus import_text(const PayloadStore& store, std::string_view kind, std::string_view key,
                          const std::string& text) {
    auto value = json::Document::parse(text);
    if (!value) throw std::runtime_error(value.error());
    return import_storage_item(store, kind, key, *value);
}

TEST_F(MovesTest, EachKindIsImportedInTheShapeItsExportTakes) {
    const std::string space = "5d1c0a52-0c0d-4a8e-9a55-3b1a4c4f2f10";
    const std::string room = "6e2d1b63-1d1e-4b9f-8b66-4c2b5d503021";
    const std::string message_key_text = message_key(space, room, kId);
    const std::string post = R"({"post":{"attachments":[],"author":"ana","body":"moving",)"
                             R"("createdAt":5,"id":")" +
                             std::string(kId) + R"("}})";
    // Each kind wraps its item in a member named after it. A message also needs roomId and spaceId
    // beside the wrapper, because the item itself does not say where it belongs.
    const std::string envelope =
        R"({"envelope":{"attachments":[],"body":"hello","createdAt":6,"id":")" + std::string(kId) +
        R"(","recipient":"bo","sender":"ana"}})";
    const std::string message = R"({"message":{"author":"cy","body":"hi","createdAt":7,"id":")" +
                                std::string(kId) + R"("},"roomId":")" + room + R"(","spaceId":")" +
                                space + R"("})";

    // The second round repeats each import with equal content and must succeed too, so a move can
    // be retried when its outcome is unknown.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(import_text(store, "zuno-post", kId, post)) << round;
        EXPECT_TRUE(import_text(store, "mivo-envelope", kId, envelope)) << round;
        EXPECT_TRUE(import_text(store, "kesta-message", message_key_text, message)) << round;
    }
    EXPECT_EQ(read_post(store, kId).value()->body, "moving");
    // The time 5 comes from the JSON; an import must not stamp the item with the present time.
    EXPECT_EQ(read_post(store, kId).value()->created_at, 5);
    EXPECT_EQ(read_envelope(store, kId).value()->sender, "ana");
    EXPECT_EQ(read_room_message(store, space, room, kId),
              (RoomMessage{"cy", "hi", 7, std::string(kId)}));

    // The same ids with other content are taken.
    std::string other_message = message;
    // Only the body changes, from "hi" to "ho"; id, author and time stay the same. That is enough
    // for the import to be refused instead of overwriting the stored message.
    other_message.replace(other_message.find("\"hi\""), 4, "\"ho\"");
    EXPECT_EQ(import_text(store, "kesta-message", message_key_text, other_message).error(),
              StorageError::already_exists());
}

TEST_F(MovesTest, AnImportRefusesAWrongShapeKeyOrKind) {
    const StorageError shape = StorageError::invalid("Storage metadata is invalid.");
    const StorageError key = StorageError::invalid("Storage key is invalid.");
    const StorageError kind = StorageError::invalid("Storage item not found.");
    const std::string id(kId);
    const std::string other = "6e2d1b63-1d1e-4b9f-8b66-4c2b5d503021";
    // This post has no createdAt and still passes the shape check: wrapped properly but under
    // another key, it gets the key error. For a message the field is required, as the case without
    // it shows.
    const std::string post = R"({"attachments":[],"author":"ana","body":"x","id":")" + id + "\"}";
    const std::string envelope =
        R"({"attachments":[],"body":"x","id":")" + id + R"(","recipient":"bo","sender":"ana"})";
    const std::string message = R"({"author":"cy","body":"hi","createdAt":7,"id":")" + id + "\"}";
    // Room and space are the same id here, so message_key(other, other, id) is the matching key
    // and message_key(other, id, id) differs in one part.
    const std::string ids = R"("roomId":")" + other + R"(","spaceId":")" + other + "\"";
    struct Case {
        std::string kind;
        std::string key;
        std::string value;
        StorageError error;
    };
    // Shape cases break the wrapper or a field, key cases pair a well-formed item with a key that
    // does not name it, and kind cases name something that cannot be imported. "file" is among the
    // last, though it can be removed, because files come in through put_moved_file.
    const Case cases[] = {
        {"zuno-post", id, "[]", shape},
        {"zuno-post", id, post, shape},
        {"zuno-post", id, R"({"post":{"author":"ana"}})", shape},
        {"zuno-post", id, R"({"post":"x"})", shape},
        {"zuno-post", other, R"({"post":)" + post + "}", key},
        {"mivo-envelope", id, R"({"post":)" + post + "}", shape},
        {"mivo-envelope", other, R"({"envelope":)" + envelope + "}", key},
        {"kesta-message", id, R"({"message":)" + message + "}", shape},
        {"kesta-message", message_key(other, other, id),
         R"({"message":)" + message + R"(,"roomId":7,"spaceId":")" + other + "\"}", shape},
        {"kesta-message", message_key(other, other, id),
         R"({"message":{"author":"cy","body":"hi","id":")" + id + "\"}," + ids + "}", shape},
        {"kesta-message", message_key(other, id, id), R"({"message":)" + message + "," + ids + "}",
         key},
        {"kesta-message", message_key(other, other, id) + ".",
         R"({"message":)" + message + "," + ids + "}", key},
        {"file", id, "{}", kind},
        {"folder", id, "{}", kind},
    };
    for (const Case& c : cases)
        EXPECT_EQ(import_text(store, c.kind, c.key, c.value).error(), c.error)
            << c.kind << " " << c.key << " " << c.value;
    // A refusal must come before the first write. For messages this includes the space and room
    // folders, so the whole spaces directory stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(store.posts_directory()));
    EXPECT_TRUE(std::filesystem::is_empty(store.envelopes_directory()));
    EXPECT_TRUE(std::filesystem::is_empty(store.spaces_directory()));
}

TEST_F(MovesTest, AnImportedItemPassesItsKindsRules) {
    // Shape and key are right, so the empty author reaches the check of the post itself, which
    // answers with its own error. The envelope below fails likewise because sender and recipient
    // are both "ana".
    const std::string post =
        R"({"post":{"attachments":[],"author":"","body":"x","id":")" + std::string(kId) + R"("}})";
    EXPECT_EQ(import_text(store, "zuno-post", kId, post).error(),
              StorageError::invalid("Post payload is invalid."));
    const std::string envelope = R"({"envelope":{"attachments":[],"body":"x","id":")" +
                                 std::string(kId) + R"(","recipient":"ana","sender":"ana"}})";
    EXPECT_EQ(import_text(store, "mivo-envelope", kId, envelope).error(),
              StorageError::invalid("Message envelope is invalid."));
}

TEST_F(MovesTest, RemovingAMovedFileSucceedsWhetherOrNotItIsThere) {
    ASSERT_TRUE(put("moved bytes"));
    EXPECT_TRUE(remove_moved_item(store, "file", kId));
    EXPECT_FALSE(load_upload(store, kId).value());
    EXPECT_FALSE(fs::exists(store.data_path(id)));
    // Nothing is left to remove, and that counts as success, so a removal can be repeated. An
    // unknown kind is still an error.
    EXPECT_TRUE(remove_moved_item(store, "file", kId));
    EXPECT_EQ(remove_moved_item(store, "folder", kId).error(),
              StorageError::invalid("Storage item not found."));
}

TEST_F(MovesTest, RemovingAMovedPostEnvelopeOrMessageIgnoresItsAuthorAndRepeats) {
    const std::string space = "5d1c0a52-0c0d-4a8e-9a55-3b1a4c4f2f10";
    const std::string room = "6e2d1b63-1d1e-4b9f-8b66-4c2b5d503021";
    Post post;
    post.author = "ana";
    post.body = "moving";
    post.created_at = 1;
    post.id = std::string(kId);
    ASSERT_TRUE(create_post(store, post, "ana", std::nullopt));
    Envelope envelope;
    envelope.body = "hello";
    envelope.created_at = 2;
    envelope.id = std::string(kId);
    envelope.recipient = "bo";
    envelope.sender = "ana";
    ASSERT_TRUE(create_envelope(store, envelope, "ana", std::nullopt));
    // Written by "cy", unlike the other two items. remove_moved_item is given no caller, so whose
    // item it is plays no part.
    ASSERT_TRUE(
        import_room_message(store, space, room, RoomMessage{"cy", "hi", 3, std::string(kId)}));
    const std::string message = message_key(space, room, kId);

    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(remove_moved_item(store, "zuno-post", kId)) << round;
        EXPECT_TRUE(remove_moved_item(store, "mivo-envelope", kId)) << round;
        EXPECT_TRUE(remove_moved_item(store, "kesta-message", message)) << round;
    }
    EXPECT_EQ(read_post(store, kId), std::nullopt);
    EXPECT_EQ(read_envelope(store, kId), std::nullopt);
    EXPECT_EQ(read_room_message(store, space, room, kId), std::nullopt);
    // The keys are a room without a message, three parts that are not ids, and a valid space and
    // room with a bad last part. Each is refused as malformed, whereas a well-formed key of a
    // missing message succeeds.
    for (const std::string& key :
         {space + "." + room, std::string("a.b.c"), space + "." + room + ".x"})
        EXPECT_EQ(remove_moved_item(store, "kesta-message", key).error(),
                  StorageError::invalid("Storage key is invalid."))
            << key;

    // A file that does not parse as a message goes all the same.
    const fs::path unreadable =
        store.spaces_directory() / space / room / (std::string(kId) + ".message.json");
    write_file(unreadable, "{");
    EXPECT_TRUE(remove_moved_item(store, "kesta-message", message));
    EXPECT_FALSE(fs::exists(unreadable));
}

}  // namespace
}  // namespace vesk
