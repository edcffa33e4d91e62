/*
 * Checks how the jobs of a heartbeat are carried out on the private and public stores: erasing
 * what a user owns, deleting single envelopes and deleting public posts. The fixture's helpers put
 * items of a chosen owner into either store and return their ids, and `held` lists what is left
 * afterwards. The reconciliation record shows which jobs and deletions count as done. To reach the
 * harder cases, tests change an item from inside the store locks or make a store unreadable for a
 * while.
 */
#include "heartbeat/erase_jobs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "storage/envelopes.hpp"
#include "storage/posts.hpp"
#include "storage/room_messages.hpp"
#include "storage/uploads.hpp"
#include "support/completed_uploads.hpp"
#include "support/numbered_ids.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::completed_upload_of;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kSpace = "5f0c2b1e-0000-4000-8000-00000000000a";
constexpr const char* kRoom = "5f0c2b1e-0000-4000-8000-00000000000b";

HeartbeatJobs erasing(std::vector<EraseJob> erase_jobs) {
    HeartbeatJobs jobs;
    jobs.erase_user_jobs = std::move(erase_jobs);
    return jobs;
}

class EraseJobsTest : public testing::StoresTest<> {
  protected:
    // One counter serves posts, envelopes and messages in both stores, so no two of them share an
    // id within a test. It is raised before use: the first id is number 1.
    std::string next_id() { return testing::numbered_id("00000000-0000-4000-8000-", ++counter); }

    // Adds two things to the store: the post, and a completed upload of the same author for its
    // attachment. Counts of uploads must allow for the second.
    std::string post_by(const PayloadStore& store, const std::string& author) {
        Post post;
        post.author = author;
        post.body = "post";
        // Read before `next_id` raises the counter, so the first post of a test gets 1000 and
        // later ones get larger times.
        post.created_at = 1000 + counter;
        post.id = next_id();
        post.attachments.push_back(
            {completed_upload_of(store, author, 3), "image", "image/png", "a.png", 3, {}, {}});
        auto created = create_post(store, post, author, std::nullopt);
        EXPECT_TRUE(created.has_value()) << created.error().message();
        return post.id;
    }

    // The attachment's upload belongs to the sender, also when the envelope is erased on account
    // of its recipient.
    std::string envelope(const PayloadStore& store, const std::string& sender,
                         const std::string& recipient) {
        Envelope envelope;
        envelope.body = "note";
        envelope.created_at = 1000;
        envelope.id = next_id();
        envelope.sender = sender;
        envelope.recipient = recipient;
        envelope.attachments.push_back(
            {completed_upload_of(store, sender, 2), "text/plain", "a.txt", 2});
        auto created = create_envelope(store, envelope, sender, std::nullopt);
        EXPECT_TRUE(created.has_value()) << created.error().message();
        return envelope.id;
    }

    std::string message_by(const PayloadStore& store, const std::string& author) {
        RoomMessage message{author, "hello", 1000, next_id()};
        auto posted = post_room_message(store, kSpace, kRoom, message, ~std::uint64_t{0});
        EXPECT_TRUE(posted.has_value()) << posted.error().message();
        return message.id;
    }

    // No chunk is written and no item refers to it, so this upload can be found by its creator
    // alone.
    std::string unfinished_upload_by(const PayloadStore& store, const std::string& creator) {
        auto created = create_upload(testing::direct_lock(store), 10, "", creator, std::nullopt);
        EXPECT_TRUE(created.has_value());
        return created->id;
    }

    // The ids of everything `store` holds, whoever owns it.
    struct Held {
        std::vector<std::string> posts;
        std::vector<std::string> envelopes;
        std::vector<std::string> messages;
        std::vector<std::string> uploads;
    };
    // `value()` throws when a store cannot be read, so a failed read fails the test and is not
    // mistaken for an empty store. The uploads include those behind attachments.
    Held held(const PayloadStore& store) {
        Held result;
        const auto posts = read_all_posts(store).value();
        for (const auto& post : posts) result.posts.push_back(post->id);
        const auto envelopes = read_all_envelopes(store).value();
        for (const auto& e : envelopes) result.envelopes.push_back(e.id);
        const auto messages = list_all_room_messages(store).value();
        for (const auto& m : messages) result.messages.push_back(m.message.id);
        const auto records = list_upload_records(store).value();
        for (const auto& r : records) result.uploads.push_back(r.id);
        return result;
    }

    // Gathers results over all the `carry_out_jobs` calls of one test, so later checks see the ids
    // of earlier calls too.
    SharedReconciliation reconciliation;
    int counter = 0;
};

TEST_F(EraseJobsTest, AnErasedAccountLeavesNothingOfItsOwnAndEverythingOfOthers) {
    struct Kept {
        std::string post, envelope, message, upload;
    };
    std::vector<Kept> kept;
    for (const PayloadStore* store : {&stores.private_store, &stores.public_store}) {
        post_by(*store, "ana");
        envelope(*store, "ana", "cy");
        // Sent by cy, yet it must go: an envelope to the erased user counts as that user's.
        envelope(*store, "cy", "ana");
        message_by(*store, "ana");
        unfinished_upload_by(*store, "ana");
        kept.push_back({post_by(*store, "Ana"),  // user names compare exactly
                        envelope(*store, "bo", "cy"), message_by(*store, "bo"),
                        unfinished_upload_by(*store, "bo")});
    }

    carry_out_jobs(testing::direct_locks(stores), erasing({{"job-1", "ana"}}), reconciliation);

    for (const PayloadStore* store : {&stores.private_store, &stores.public_store}) {
        // `kept` was filled in the order of the loop above, the private store first.
        const Kept& mine = kept[store == &stores.private_store ? 0 : 1];
        const Held after = held(*store);
        EXPECT_THAT(after.posts, ElementsAre(mine.post));
        EXPECT_THAT(after.envelopes, ElementsAre(mine.envelope));
        EXPECT_THAT(after.messages, ElementsAre(mine.message));
        // Ana's and bo's attachments stay with their items; the attachment cy sent to ana went
        // with the envelope.
        EXPECT_THAT(after.uploads, ::testing::Contains(mine.upload));
        // Seven records before the erase: attachments of ana's post, ana's envelope and cy's
        // envelope, ana's unfinished upload, and three that stay. The loop below would let cy's
        // attachment pass, since ana did not create it; this count catches it.
        EXPECT_EQ(after.uploads.size(), 3u);
        for (const auto& id : after.uploads)
            EXPECT_NE(load_upload(*store, id).value()->created_by, "ana");
    }
    EXPECT_THAT(reconciliation.snapshot().completed_erase_job_ids, ElementsAre("job-1"));
}

// Locks on which `meanwhile` happens once, just before the first step under the write lock: after
// the erase has read the store and before it deletes anything.
StoreLocks locks_changing_first(const PayloadStores& stores, std::function<void()>& meanwhile) {
    StoreLocks locks = testing::direct_locks(stores);
    // Both locks refer to the caller's one `meanwhile`, so the change happens once in all,
    // whichever store is written first. That function must outlive the returned locks.
    for (StoreLock* lock : {&locks.private_store, &locks.public_store})
        lock->change = [inner = lock->change, &meanwhile](const StoreStep& step) {
            // Emptied before it is called, so later steps find nothing to run. The caller's
            // variable is left empty as well.
            if (meanwhile) std::exchange(meanwhile, nullptr)();
            return inner(step);
        };
    return locks;
}

// The file of the item `id` in `store`, whichever kind it is (an upload's record).
fs::path file_of(const PayloadStore& store, const std::string& id) {
    // The kinds live in different folders, hence the walk over the whole store. The dot after the
    // id keeps a longer name that merely begins with it from matching, and the ending passes over
    // an upload's data file.
    for (const auto& entry : fs::recursive_directory_iterator(store.root))
        if (const std::string name = entry.path().filename().string();
            entry.is_regular_file() && name.starts_with(id + ".") && name.ends_with(".json"))
            return entry.path();
    // Marks the test as failed without stopping it; the caller goes on with an empty path.
    ADD_FAILURE() << "no file for " << id;
    return {};
}

// An item of ana's that becomes bo's, or goes, between the erase's read and its deletion is no
// failure: it stays bo's, and the job is done.
TEST_F(EraseJobsTest, ItemsThatChangedSinceTheReadAreLeftAsTheyAreNow) {
    using Make = std::function<std::string(const PayloadStore&)>;
    // Each maker leaves an item that the job for ana would delete if nothing intervened.
    const std::pair<const char*, Make> kinds[] = {
        {"post", [this](const PayloadStore& s) { return post_by(s, "ana"); }},
        {"envelope", [this](const PayloadStore& s) { return envelope(s, "ana", "cy"); }},
        {"message", [this](const PayloadStore& s) { return message_by(s, "ana"); }},
        {"upload", [this](const PayloadStore& s) { return unfinished_upload_by(s, "ana"); }},
    };
    int job = 0;
    for (const auto& [kind, make] : kinds) {
        for (const bool removed : {false, true}) {
            SCOPED_TRACE(std::string(kind) + (removed ? ", removed" : ", handed to bo"));
            const std::string id = make(stores.private_store);
            const fs::path file = file_of(stores.private_store, id);
            // A named variable made anew in each round: the locks keep a reference to it and empty
            // it on first use.
            std::function<void()> meanwhile = [&] {
                if (removed) {
                    fs::remove(file);
                    return;
                }
                std::string text = testing::read_file(file);
                // The quotes are part of the match, so only whole values equal to ana change, five
                // characters at a time. The new text does not contain the old, so the loop ends.
                for (std::size_t at; (at = text.find("\"ana\"")) != std::string::npos;)
                    text.replace(at, 5, "\"bo\"");
                testing::write_file(file, text);
            };
            const std::string job_id = "job-" + std::to_string(++job);

            ::testing::internal::CaptureStderr();
            carry_out_jobs(locks_changing_first(stores, meanwhile), erasing({{job_id, "ana"}}),
                           reconciliation);
            // Any warning here would mean that the changed item was taken for a failure.
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

            // In the rounds that hand the item to bo, this also shows that the change came before
            // the deletion: an item still ana's would have been erased.
            EXPECT_EQ(fs::exists(file), !removed);
            // The record already holds the jobs of earlier rounds, so the newest is looked for at
            // the end.
            EXPECT_EQ(reconciliation.snapshot().completed_erase_job_ids.back(), job_id);
        }
    }
}

TEST_F(EraseJobsTest, AnAccountOwningNothingIsErasedAtOnce) {
    carry_out_jobs(testing::direct_locks(stores),
                   erasing({{"job-1", "nobody"}, {"job-2", "nobody"}}), reconciliation);
    // Both jobs name the same user and find nothing to delete, yet each is recorded under its own
    // id.
    EXPECT_THAT(reconciliation.snapshot().completed_erase_job_ids, ElementsAre("job-1", "job-2"));
}

// After a private failure the public store is not touched, the job stays unrecorded, and the
// jobs after it still run; the repeated job succeeds once the store can be read again.
TEST_F(EraseJobsTest, APrivateFailureSkipsThePublicStoreAndLeavesTheJobForLater) {
    const std::string public_post = post_by(stores.public_store, "ana");
    const std::string other_post = post_by(stores.public_store, "bo");
    const fs::path records = stores.private_store.records_directory();
    // Moved aside, not deleted, so that it can be put back for the second attempt. The plain file
    // in its place makes reading the records fail.
    fs::rename(records, directory.path() / "aside");
    testing::write_file(records, "not a directory");

    const HeartbeatJobs jobs = erasing({{"job-1", "ana"}, {"job-2", "bo"}});
    ::testing::internal::CaptureStderr();
    carry_out_jobs(testing::direct_locks(stores), jobs, reconciliation);
    const std::string warnings = ::testing::internal::GetCapturedStderr();

    // Both posts would be gone if the public store were erased first or in spite of the private
    // failure.
    EXPECT_THAT(held(stores.public_store).posts,
                ::testing::UnorderedElementsAre(public_post, other_post));
    EXPECT_THAT(reconciliation.snapshot().completed_erase_job_ids, IsEmpty());
    // One warning line for each job; the second shows that job-2 was tried after job-1 had failed.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 2);
    EXPECT_THAT(warnings, ::testing::StartsWith("! Could not erase account payloads on Vesk: "));

    // The plain file has to go first, as a directory cannot be renamed onto a file.
    fs::remove(records);
    fs::rename(directory.path() / "aside", records);
    carry_out_jobs(testing::direct_locks(stores), jobs, reconciliation);
    EXPECT_THAT(held(stores.public_store).posts, IsEmpty());
    EXPECT_THAT(reconciliation.snapshot().completed_erase_job_ids, ElementsAre("job-1", "job-2"));
}

TEST_F(EraseJobsTest, EnvelopeDeletionsGoToTheStoreNamedExactlyPublicOrElseThePrivateOne) {
    struct Case {
        const char* storage;
        bool targets_public;
    };
    // The name is compared with its case: "public" removes the copy in the public store and leaves
    // the private original, while "Public" does the reverse.
    for (const Case& c : {Case{"public", true}, Case{"Public", false}, Case{"PUBLIC", false},
                          Case{"private", false}, Case{"", false}}) {
        SCOPED_TRACE(c.storage);
        const std::string in_private = envelope(stores.private_store, "ana", "bo");
        const std::string in_public = envelope(stores.public_store, "ana", "bo");
        // The same id in both stores shows which one the deletion reached.
        fs::copy_file(stores.private_store.envelopes_directory() / (in_private + ".envelope.json"),
                      stores.public_store.envelopes_directory() / (in_private + ".envelope.json"));
        HeartbeatJobs jobs;
        jobs.envelope_deletions = {{in_private, c.storage}};
        carry_out_jobs(testing::direct_locks(stores), jobs, reconciliation);
        EXPECT_EQ(read_envelope(stores.public_store, in_private).value().has_value(),
                  !c.targets_public);
        EXPECT_EQ(read_envelope(stores.private_store, in_private).value().has_value(),
                  c.targets_public);
        // This envelope is not named in the job and must stay even when the public store is the
        // target.
        EXPECT_TRUE(read_envelope(stores.public_store, in_public).value().has_value());
    }
}

TEST_F(EraseJobsTest, RecordsOnlyTheDeletionsThatHappenedOrWereAlreadyDone) {
    const std::string kept_envelope = envelope(stores.private_store, "ana", "bo");
    const std::string gone_envelope = next_id();  // a storage id naming no file
    const std::string public_post = post_by(stores.public_store, "ana");
    const std::string private_post = post_by(stores.private_store, "ana");
    HeartbeatJobs jobs;
    // Two ids are not well formed and must not be recorded; "../x" would also lead out of the
    // folder if used as a file name. The other two are well formed, but only one names a file.
    jobs.envelope_deletions = {{"not-a-storage-id", "private"},
                               {gone_envelope, "private"},
                               {kept_envelope, "private"},
                               {"../x", "public"}};
    jobs.public_delete_post_ids = {private_post, public_post, next_id(), "not-a-storage-id"};
    carry_out_jobs(testing::direct_locks(stores), jobs, reconciliation);
    carry_out_jobs(testing::direct_locks(stores), jobs,
                   reconciliation);  // a repeated reply records nothing twice

    const Reconciliation record = reconciliation.snapshot();
    // In the order of the job list. The envelope that was already absent counts as deleted, and
    // the second run finds both absent without listing them again.
    EXPECT_THAT(record.deleted_envelope_ids, ElementsAre(gone_envelope, kept_envelope));
    // Unlike an envelope, a post absent from the public store is not recorded: neither the private
    // post's id nor the fresh one appears.
    EXPECT_THAT(record.deleted_public_post_ids, ElementsAre(public_post));
    EXPECT_FALSE(read_envelope(stores.private_store, kept_envelope).value().has_value());
    EXPECT_FALSE(read_post(stores.public_store, public_post).value().has_value());
    EXPECT_TRUE(
        read_post(stores.private_store, private_post).value().has_value());  // public store only
}

}  // namespace
}  // namespace vesk
