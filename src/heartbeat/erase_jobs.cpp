#include "heartbeat/erase_jobs.hpp"

#include "platform/log.hpp"
#include "storage/envelopes.hpp"
#include "storage/posts.hpp"
#include "storage/room_messages.hpp"
#include "storage/uploads.hpp"

namespace vesk {

namespace {

// Every deletion here is ordered by the coordinator on the node owner's behalf.
constexpr bool kAsOwner = true;

StorageStatus erase_posts(const PayloadStore& store, std::string_view username) {
    auto posts = read_all_posts(store);
    if (!posts) return std::unexpected(std::move(posts.error()));
    for (const SharedPost& post : *posts) {
        if (post->author != username) continue;
        if (auto deleted = delete_post(store, post->id, username, kAsOwner); !deleted)
            return std::unexpected(std::move(deleted.error()));
    }
    return {};
}

StorageStatus erase_envelopes(const PayloadStore& store, std::string_view username) {
    auto envelopes = read_all_envelopes(store);
    if (!envelopes) return std::unexpected(std::move(envelopes.error()));
    for (const Envelope& envelope : *envelopes) {
        if (envelope.sender != username && envelope.recipient != username) continue;
        if (auto deleted = delete_envelope_by_id(store, envelope.id); !deleted)
            return std::unexpected(std::move(deleted.error()));
    }
    return {};
}

StorageStatus erase_room_messages(const PayloadStore& store, std::string_view username) {
    auto messages = list_all_room_messages(store);
    if (!messages) return std::unexpected(std::move(messages.error()));
    for (const StoredRoomMessage& stored : *messages) {
        if (stored.message.author != username) continue;
        auto deleted = delete_room_message(store, stored.space_id, stored.room_id,
                                           stored.message.id, username, kAsOwner);
        if (!deleted) return std::unexpected(std::move(deleted.error()));
    }
    return {};
}

StorageStatus erase_uploads(const PayloadStore& store, std::string_view username) {
    auto records = list_upload_records(store);
    if (!records) return std::unexpected(std::move(records.error()));
    for (const UploadRecord& record : *records) {
        if (record.created_by != username) continue;
        if (auto terminated = terminate_upload(store, record.id, username, kAsOwner); !terminated)
            return std::unexpected(std::move(terminated.error()));
    }
    return {};
}

// Both stores or neither counts: after a private failure the public store is left as it is, so
// that the job, repeated by a later reply, starts again from the same side.
StorageStatus erase_account(const PayloadStores& stores, std::string_view username) {
    if (auto erased = erase_account_payloads(stores.private_store, username); !erased)
        return erased;
    return erase_account_payloads(stores.public_store, username);
}

const PayloadStore& store_named(const PayloadStores& stores, std::string_view storage) {
    return storage == "public" ? stores.public_store : stores.private_store;
}

}  // namespace

StorageStatus erase_account_payloads(const PayloadStore& store, std::string_view username) {
    // Posts and envelopes go before the uploads so that their attachments leave with them.
    for (auto step : {erase_posts, erase_envelopes, erase_room_messages, erase_uploads})
        if (auto done = step(store, username); !done) return done;
    return {};
}

void carry_out_jobs(const PayloadStores& stores, const HeartbeatJobs& jobs,
                    SharedReconciliation& reconciliation) {
    for (const EraseJob& job : jobs.erase_user_jobs) {
        if (auto erased = erase_account(stores, job.username); !erased) {
            log::warning("Could not erase account payloads on Vesk: " + erased.error().message());
            continue;
        }
        reconciliation.record(ReconciliationList::CompletedEraseJobs, job.id);
    }
    for (const Deletion& deletion : jobs.envelope_deletions) {
        auto deleted = delete_envelope_by_id(store_named(stores, deletion.storage), deletion.id);
        if (deleted && *deleted)
            reconciliation.record(ReconciliationList::DeletedEnvelopes, deletion.id);
    }
    for (const std::string& id : jobs.public_delete_post_ids) {
        auto deleted = delete_post(stores.public_store, id, "", kAsOwner);
        if (deleted && deleted->has_value())
            reconciliation.record(ReconciliationList::DeletedPublicPosts, id);
    }
}

}  // namespace vesk
