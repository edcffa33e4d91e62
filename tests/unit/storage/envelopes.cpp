/*
 * Checks how message envelopes are created, imported, read and deleted in a private store, where
 * each one is a JSON file named after its id. Tests mostly take a valid envelope, change one
 * thing, and compare the returned error, the file on disk or the value read back. Creation is
 * judged against a caller, who must be the sender and must own the attached uploads under the same
 * reservation. Import has no caller, so it looks at the envelope's form and at whether the uploads
 * match. Deletion takes the envelope first and then those of its uploads that no post carries.
 */
#include "storage/envelopes.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "storage/posts.hpp"
#include "storage/uploads.hpp"
#include "support/completed_uploads.hpp"
#include "support/frozen_entry.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

using testing::completed_upload_of;
using testing::read_file;
using testing::write_file;

// Both constants hold the same hexadecimal digits, differing only in letter case, and the tests
// use them as two separate envelopes. Ids must therefore be matched with case, and the file system
// must keep the two file names apart.
const std::string kId = "6f1c2a8e-0b7d-4c3e-9a51-2d4e6f8a0b1c";
const std::string kOtherId = "6F1C2A8E-0B7D-4C3E-9A51-2D4E6F8A0B1C";

// Returns an envelope that creation accepts as it stands: a body that is not blank, and a sender
// other than the recipient. Each call uses kId, so a test that stores two notes has to change the
// id of one or expect a clash.
Envelope note(std::string body = "hello") {
    Envelope envelope;
    envelope.body = std::move(body);
    envelope.created_at = 1000;
    envelope.id = kId;
    envelope.recipient = "bo";
    envelope.sender = "ana";
    return envelope;
}

class EnvelopesTest : public testing::OneStoreTest<testing::StoreKind::Private> {
  protected:
    // Passes the envelope's own sender as the caller, so the check that the two agree cannot fail
    // here. A test for a foreign caller has to call create_envelope directly.
    StorageResult<Envelope> create(const Envelope& envelope,
                                   const std::optional<std::string>& reservation = {}) {
        return create_envelope(store, envelope, envelope.sender, reservation);
    }

    // Puts a completed upload into the store before describing it, with the same size on both
    // sides so that the attachment matches its upload. Repeated calls give separate uploads, which
    // is why a list of them does not count as duplicates.
    EnvelopeAttachment attached(std::size_t size, const std::string& creator = "ana",
                                const std::optional<std::string>& reservation = {}) {
        return {completed_upload_of(store, creator, size, reservation), "text/plain", "a.txt",
                size};
    }

    // Mirrors the store's naming rule, so that tests can inspect an envelope's file or plant a
    // broken one without going through the store.
    std::filesystem::path file_of(const std::string& id) {
        return store.envelopes_directory() / (id + ".envelope.json");
    }

    // The result has two layers: the outer one carries a failure to load, the inner optional is
    // empty when no such upload is stored. The answer comes from the inner one.
    bool upload_exists(const std::string& id) { return load_upload(store, id).value().has_value(); }
};

TEST_F(EnvelopesTest, StoredAndAnsweredInOneOrder) {
    Envelope envelope = note();
    envelope.attachments = {attached(2)};
    ASSERT_TRUE(create(envelope));
    const std::string stored = read_file(file_of(kId));
    // Compares the exact text: no spaces, and keys in alphabetical order both in the envelope and
    // in its attachment.
    EXPECT_EQ(stored, R"({"attachments":[{"id":")" + envelope.attachments[0].id +
                          R"(","mimeType":"text/plain","name":"a.txt","size":2}],"body":"hello",)"
                          R"("createdAt":1000,"id":")" +
                          kId + R"(","recipient":"bo","sender":"ana"})");
    // Parsing and dumping again must give the same text, so the order in which the record is
    // written has to agree with the order the JSON library dumps. A field written out of order
    // would fail here.
    EXPECT_EQ(json::dump(json::Json::parse(stored)), stored);
    EXPECT_EQ(read_envelope(store, kId), envelope);
}

TEST_F(EnvelopesTest, ReadingAppliesDefaultsAndNeedsTheParticipants) {
    // The body, time and id are missing from this text and must come out as in a default Envelope.
    // A missing sender is refused below, as is an attachment that has nothing but its id.
    auto minimal = json::read<Envelope>(R"({"attachments":[],"recipient":"b","sender":"a"})");
    ASSERT_TRUE(minimal);
    Envelope expected;
    expected.recipient = "b";
    expected.sender = "a";
    EXPECT_EQ(*minimal, expected);
    EXPECT_FALSE(json::read<Envelope>(R"({"attachments":[],"recipient":"b"})"));
    EXPECT_FALSE(
        json::read<Envelope>(R"({"attachments":[{"id":"x"}],"recipient":"b","sender":"a"})"));
}

TEST_F(EnvelopesTest, RulesRefuseWithOneText) {
    const StorageError invalid = StorageError::invalid("Message envelope is invalid.");
    Envelope to_self = note();
    to_self.recipient = "ana";
    // With no attachment, an empty body and one of whitespace alone are both refused. An empty
    // body beside an attachment is accepted, as later tests show.
    Envelope empty = note("");
    Envelope blank = note(" \n ");
    Envelope long_body = note(std::string(16001, 'x'));
    Envelope bad_id = note();
    // Replacing the first three characters with "../" keeps the length at 36, so a check of the
    // length alone would let this id through and the file path would leave the envelopes
    // directory.
    bad_id.id = "../" + kId.substr(3);
    Envelope thirteen = note();
    // All thirteen uploads exist and belong to the sender, which leaves the count, one above the
    // limit of twelve, as the fault.
    for (int i = 0; i < 13; ++i) thirteen.attachments.push_back(attached(0));
    // What an import would refuse is refused here too, so that every envelope can move.
    Envelope to_nobody = note();
    to_nobody.recipient = "";
    Envelope twice = note();
    // The same upload listed twice is refused even though each entry would pass by itself.
    twice.attachments = {attached(1)};
    twice.attachments.push_back(twice.attachments[0]);
    // Starts from a sound upload and replaces the two labels afterwards, so that a refusal can
    // come only from the name or the type.
    const auto labelled = [&](std::string name, std::string type) {
        Envelope envelope = note();
        envelope.attachments = {attached(1)};
        envelope.attachments[0].name = std::move(name);
        envelope.attachments[0].mime_type = std::move(type);
        return envelope;
    };
    // The lengths sit one above the limits: 181 against 180 for a name, 121 against 120 for a
    // type. The bytes c2 9b are the UTF-8 form of U+009B, a control character outside ASCII, so a
    // check for bytes below 0x20 would miss it.
    for (const Envelope& envelope :
         {to_self, empty, blank, long_body, bad_id, thirteen, to_nobody, twice,
          labelled("", "text/plain"), labelled(std::string(181, 'n'), "text/plain"),
          labelled("a\tb.txt", "text/plain"), labelled("a.txt", ""),
          labelled("a.txt", std::string(121, 't')), labelled("a.txt", "text/\xc2\x9bplain")})
        EXPECT_EQ(create(envelope).error(), invalid) << json::record_text(envelope).substr(0, 120);
    // The caller is the recipient here, and being a participant is not enough to create the
    // envelope.
    EXPECT_EQ(create_envelope(store, note(), "bo", std::nullopt).error(), invalid);
    EXPECT_TRUE(std::filesystem::is_empty(store.envelopes_directory()));
}

TEST_F(EnvelopesTest, LimitsThatAreAccepted) {
    std::string multibyte;
    while (multibyte.size() < 16000) multibyte += "\xe2\x82\xac";  // 3 bytes each, 16002 in all
    // The body limit counts bytes. 5333 characters make 15999 bytes, so the loop adds one more and
    // ends at 5334 characters and 16002 bytes, far below 16000 characters and still refused.
    EXPECT_EQ(create(note(multibyte)).error(),
              StorageError::invalid("Message envelope is invalid."));
    ASSERT_TRUE(create(note(std::string(16000, 'x'))));

    // Twelve attachments make up for the empty body. The second id is needed because the envelope
    // stored just above already holds kId.
    Envelope twelve = note("");
    twelve.id = kOtherId;
    for (int i = 0; i < 12; ++i) twelve.attachments.push_back(attached(1));
    EXPECT_TRUE(create(twelve));
}

TEST_F(EnvelopesTest, AttachmentsMustBeTheSendersUnderTheSameReservation) {
    // Refused attempts store nothing, so each call can reuse kId and the last one can still
    // succeed.
    const auto attempt = [&](const EnvelopeAttachment& attachment,
                             const std::optional<std::string>& reservation = {}) {
        Envelope envelope = note();
        envelope.attachments = {attachment};
        return create(envelope, reservation);
    };
    // The upload holds 3 bytes while the attachment claims 4. This gets the same "not found" as a
    // foreign upload or one under another reservation.
    EnvelopeAttachment wrong_size = attached(3);
    wrong_size.size = 4;
    EXPECT_EQ(attempt(attached(3, "bo")).error(), StorageError::not_found());
    EXPECT_EQ(attempt(wrong_size).error(), StorageError::not_found());
    // The reservation has to agree in both directions: naming one for an upload that has none
    // fails, and so does leaving it out for an upload that has one.
    EXPECT_EQ(attempt(attached(3), "res-1").error(), StorageError::not_found());
    EXPECT_EQ(attempt(attached(3, "ana", "res-1")).error(), StorageError::not_found());
    EXPECT_TRUE(attempt(attached(3, "ana", "res-1"), "res-1"));
}

TEST_F(EnvelopesTest, AnExistingIdIsRefusedEvenWhenItsFileIsBroken) {
    ASSERT_TRUE(create(note()));
    EXPECT_EQ(create(note("again")).error(), StorageError::already_exists());
    EXPECT_EQ(read_envelope(store, kId).value()->body, "hello");
    // This file cannot be parsed, yet it still occupies its id. The existence of the file decides,
    // so creation does not overwrite a damaged envelope.
    write_file(file_of(kOtherId), "{");
    Envelope other = note();
    other.id = kOtherId;
    EXPECT_EQ(create(other).error(), StorageError::already_exists());
}

TEST_F(EnvelopesTest, AnEnvelopeOverSixtyFourKibibytesIsFull) {
    // Every control character is written as a six-byte escape.
    const Envelope big = note(std::string(16000, '\x01'));
    // The body of 16000 bytes is just within its own limit, but its escapes alone take 16000 * 6 =
    // 96000 bytes. The form passes and the size of the record is what fails, hence "full" and not
    // "invalid".
    ASSERT_GT(json::record_text(big).size(), kMaxEnvelopeBytes);
    EXPECT_EQ(create(big).error(), StorageError::full());
    EXPECT_FALSE(std::filesystem::exists(file_of(kId)));
}

TEST_F(EnvelopesTest, AnImportKeepsWhatTheSourceHeldAndRepeatsOnlyWhenIdentical) {
    // Someone else's upload under a reservation: another node vouched for it.
    Envelope envelope = note();
    envelope.attachments = {attached(3, "cy", "res-elsewhere")};
    ASSERT_TRUE(import_envelope(store, envelope));
    EXPECT_EQ(read_file(file_of(kId)), json::record_text(envelope));

    // Replacing a file through a temporary and a rename gives it a new inode. An unchanged inode
    // number therefore shows that the repeat left the file alone, which comparing contents could
    // not.
    struct stat before {};
    ASSERT_EQ(::stat(file_of(kId).c_str(), &before), 0);
    EXPECT_TRUE(import_envelope(store, envelope));
    struct stat after {};
    ASSERT_EQ(::stat(file_of(kId).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "an identical repeat writes nothing";

    // The same id with any other content is a conflict, be it one attachment's name or the body,
    // and the stored envelope stays as it was.
    Envelope renamed = envelope;
    renamed.attachments[0].name = "b.txt";
    EXPECT_EQ(import_envelope(store, renamed).error(), StorageError::already_exists());
    EXPECT_EQ(import_envelope(store, note("other text")).error(), StorageError::already_exists());
    EXPECT_EQ(read_envelope(store, kId), envelope);
}

TEST_F(EnvelopesTest, AnImportFollowsTheEnvelopeRulesWithoutACaller) {
    const StorageError invalid = StorageError::invalid("Message envelope is invalid.");
    const EnvelopeAttachment upload = attached(3, "cy");
    // Builds an importable envelope around one shared upload and then applies a single change, so
    // each row below differs from a valid import only in what its function does.
    const auto with = [&](const std::function<void(Envelope&)>& change) {
        Envelope envelope = note();
        envelope.attachments = {upload};
        change(envelope);
        return envelope;
    };
    // The returned function captures both strings by value, because it runs after label has
    // returned and its parameters are gone.
    const auto label = [](std::string name, std::string type) {
        return
            [=](Envelope& e) { e.attachments[0].name = name, e.attachments[0].mime_type = type; };
    };
    // Faults of form answer "invalid". The last two rows are well formed but disagree with the
    // stored uploads, one claiming 4 bytes for an upload of 3 and one naming an id without an
    // upload, so they answer "not found".
    const std::pair<Envelope, StorageError> refused[] = {
        {with([](Envelope& e) { e.sender = ""; }), invalid},
        {with([](Envelope& e) { e.recipient = ""; }), invalid},
        {with([](Envelope& e) { e.recipient = "ana"; }), invalid},
        {with([](Envelope& e) { e.id = "x"; }), invalid},
        {with([](Envelope& e) { e.body = std::string(16001, 'x'); }), invalid},
        {with([](Envelope& e) { e.attachments.clear(), e.body = " "; }), invalid},
        {with([](Envelope& e) { e.attachments.assign(13, e.attachments[0]); }), invalid},
        {with([](Envelope& e) { e.attachments.push_back(e.attachments[0]); }), invalid},
        {with([](Envelope& e) { e.attachments[0].id = "../" + kId.substr(3); }), invalid},
        {with(label("", "text/plain")), invalid},
        {with(label(std::string(181, 'n'), "text/plain")), invalid},
        {with(label("a\tb.txt", "text/plain")), invalid},
        {with(label("a.txt", "")), invalid},
        {with(label("a.txt", std::string(121, 't'))), invalid},
        {with(label("a.txt", "text/\xc2\x9bplain")), invalid},
        {with([](Envelope& e) { e.attachments[0].size = 4; }), StorageError::not_found()},
        {with([](Envelope& e) { e.attachments[0].id = kOtherId; }), StorageError::not_found()},
    };
    for (const auto& [envelope, error] : refused)
        EXPECT_EQ(import_envelope(store, envelope).error(), error)
            << json::record_text(envelope).substr(0, 120);
    // No refused import may leave a file behind, which also keeps kId free for the import that
    // follows.
    EXPECT_TRUE(std::filesystem::is_empty(store.envelopes_directory()));

    // Limits that hold: an empty body beside an attachment, the longest name and type, and a time
    // before the epoch, which a creation keeps as well.
    EXPECT_TRUE(import_envelope(store, with([&](Envelope& e) {
                                    e.body = "";
                                    e.created_at = -1;
                                    label(std::string(180, 'n'), std::string(120, 't'))(e);
                                })));
}

// Each attachment is judged in turn, its form and then its upload, as a post's are: which comes
// first decides between "invalid" and "not found", on creation and import alike.
TEST_F(EnvelopesTest, AttachmentsAreJudgedOneAfterTheOther) {
    // This attachment is well formed and fails only when compared with its upload, while the next
    // one has a matching upload and fails on its empty name.
    EnvelopeAttachment missing = attached(3);
    missing.size = 4;
    EnvelopeAttachment malformed = attached(3);
    malformed.name = "";
    const auto with = [&](std::vector<EnvelopeAttachment> attachments) {
        Envelope envelope = note();
        envelope.attachments = std::move(attachments);
        return envelope;
    };
    // Both envelopes hold the same two faults in opposite order. Checking all forms before any
    // upload would answer "invalid" for both.
    const Envelope missing_first = with({missing, malformed});
    const Envelope malformed_first = with({malformed, missing});
    EXPECT_EQ(create(missing_first).error(), StorageError::not_found());
    EXPECT_EQ(import_envelope(store, missing_first).error(), StorageError::not_found());
    const StorageError invalid = StorageError::invalid("Message envelope is invalid.");
    EXPECT_EQ(create(malformed_first).error(), invalid);
    EXPECT_EQ(import_envelope(store, malformed_first).error(), invalid);
}

TEST_F(EnvelopesTest, AnImportThatWouldTakeMoreThanSixtyFourKibibytesIsFull) {
    // Every control character is written as a six-byte escape.
    const Envelope escaped = note(std::string(16000, '\x01'));
    ASSERT_GT(json::record_text(escaped).size(), kMaxEnvelopeBytes);
    EXPECT_EQ(import_envelope(store, escaped).error(), StorageError::full());
    // The quota is one byte less than the record needs. The store is still empty at this point,
    // since the import above was refused, so that single byte decides.
    store.quota_bytes = json::record_text(note()).size() - 1;
    EXPECT_EQ(import_envelope(store, note()).error(), StorageError::full());
    EXPECT_FALSE(std::filesystem::exists(file_of(kId)));
}

TEST_F(EnvelopesTest, OnlyParticipantsSeeAnEnvelope) {
    ASSERT_TRUE(create(note()));
    EXPECT_EQ(read_envelope_for(store, kId, "ana"), note());
    EXPECT_EQ(read_envelope_for(store, kId, "bo"), note());
    // Names are compared with case. A stranger, an unknown id and a malformed id all read as "no
    // envelope" and not as an error.
    EXPECT_EQ(read_envelope_for(store, kId, "BO"), std::nullopt);
    EXPECT_EQ(read_envelope_for(store, kOtherId, "bo"), std::nullopt);
    EXPECT_EQ(read_envelope_for(store, "x", "bo"), std::nullopt);
    EXPECT_EQ(delete_envelope_for(store, kId, "cy"), false);
    EXPECT_TRUE(std::filesystem::exists(file_of(kId)));
}

TEST_F(EnvelopesTest, EitherParticipantDeletesItWithTheSendersAttachments) {
    Envelope envelope = note();
    envelope.attachments = {attached(2), attached(5)};
    ASSERT_TRUE(create(envelope));
    // The recipient deletes here, and the uploads go too although they belong to the sender. A
    // second deletion then answers false, because there is no envelope left to find.
    EXPECT_EQ(delete_envelope_for(store, kId, "bo"), true);
    EXPECT_FALSE(std::filesystem::exists(file_of(kId)));
    for (const auto& attachment : envelope.attachments) EXPECT_FALSE(upload_exists(attachment.id));
    EXPECT_EQ(delete_envelope_for(store, kId, "ana"), false);
}

TEST_F(EnvelopesTest, DeletionLeavesUploadsThatAPostCarries) {
    Envelope envelope = note();
    envelope.attachments = {attached(2), attached(5)};
    ASSERT_TRUE(create(envelope));
    Post post;
    post.author = "ana";
    post.id = kOtherId;
    // The post refers to the first of the two uploads by the same id and size, which gives that
    // upload a second holder. The other has none once the envelope is gone.
    post.attachments = {
        {envelope.attachments[0].id, "image", "image/png", "a.png", 2, std::nullopt, std::nullopt}};
    ASSERT_TRUE(create_post(store, post, "ana", std::nullopt));

    EXPECT_EQ(delete_envelope_for(store, kId, "bo"), true);
    EXPECT_TRUE(upload_exists(envelope.attachments[0].id)) << "the post still carries it";
    EXPECT_FALSE(upload_exists(envelope.attachments[1].id));
}

TEST_F(EnvelopesTest, DeletionByIdForTheCoordinator) {
    Envelope envelope = note();
    envelope.attachments = {attached(2)};
    ASSERT_TRUE(create(envelope));
    EXPECT_EQ(delete_envelope_by_id(store, kId), true);
    EXPECT_FALSE(upload_exists(envelope.attachments[0].id));
    // This differs from deletion on behalf of a participant, which answers false for an envelope
    // that is gone. Here false is left for a malformed id or a file that cannot be parsed, and
    // such a file stays in place.
    EXPECT_EQ(delete_envelope_by_id(store, kId), true) << "an envelope already gone is deleted";
    EXPECT_EQ(delete_envelope_by_id(store, "../x"), false);
    write_file(file_of(kOtherId), "{not json");
    EXPECT_EQ(delete_envelope_by_id(store, kOtherId), false);
    EXPECT_TRUE(std::filesystem::exists(file_of(kOtherId)));
}

TEST_F(EnvelopesTest, ReadAllSkipsWhatDoesNotParse) {
    ASSERT_TRUE(create(note()));
    // The sender is missing, so this file has the right name but does not parse as an envelope.
    write_file(file_of(kOtherId), R"({"attachments":[],"recipient":"x"})");
    // This content has both participants and would parse, so parsing alone is not what keeps it
    // out: the name lacks the ".envelope.json" ending.
    write_file(store.envelopes_directory() / "stray.json",
               R"({"attachments":[],"recipient":"x","sender":"y"})");
    auto all = read_all_envelopes(store);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, std::vector<Envelope>{note()});
}

TEST_F(EnvelopesTest, AnEnvelopeThatCannotBeRemovedKeepsItsAttachments) {
    Envelope envelope = note();
    envelope.attachments = {attached(2)};
    ASSERT_TRUE(create(envelope));
    {
        // The file stays pinned until this block ends. The checks after it run once the pin has
        // been released.
        vesk::testing::FrozenEntry pinned(file_of(kId));
        if (!pinned.works()) GTEST_SKIP() << "this file system cannot pin a file";
        // A removal that fails has to surface as an I/O error. An answer of false would read as
        // "no such envelope".
        auto deleted = delete_envelope_for(store, kId, "bo");
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().kind(), StorageErrorKind::Io);
        auto by_id = delete_envelope_by_id(store, kId);
        ASSERT_FALSE(by_id);
    }
    // The envelope must go before its uploads. In the opposite order, a failure at this point
    // would leave an envelope whose attachments no longer exist.
    EXPECT_EQ(read_envelope(store, kId), envelope);
    EXPECT_TRUE(upload_exists(envelope.attachments[0].id));
}

}  // namespace
}  // namespace vesk
