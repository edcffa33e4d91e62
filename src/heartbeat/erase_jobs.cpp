#include "heartbeat/erase_jobs.hpp"

#include <string>
#include <vector>

#include "platform/log.hpp"
#include "storage/envelopes.hpp"
#include "storage/posts.hpp"
#include "storage/room_messages.hpp"
#include "storage/uploads.hpp"

namespace vesk {

namespace {

// A deletion is asked as the account itself would ask it, so that an item that changed hands
// since it was read (no longer the account's) is refused instead of erased.
constexpr bool kNotAsOwner = false;
// Every deletion ordered on its own is ordered by the coordinator on the node owner's behalf.
constexpr bool kAsOwner = true;

// An item gone or no longer the account's since it was read is left, as if it had never been the
// account's; any other failure ends the erase.
template <class Outcome>
StorageStatus unless_changed_meanwhile(const Outcome& deleted) {
    if (deleted) return {};
    const StorageErrorKind kind = deleted.error().kind();
    if (kind == StorageErrorKind::NotFound || kind == StorageErrorKind::Forbidden) return {};
    return storage_failure(deleted.error());
}

// Each kind is read without the node state lock and deleted in short batches under it.
using EraseStep = StorageStatus (*)(const StoreLock&, const PayloadStore&, std::string_view);

StorageStatus erase_posts(const StoreLock& lock, const PayloadStore& store,
                          std::string_view username) {
    auto snapshot = post_snapshot(store);
    if (!snapshot) return storage_failure(snapshot.error());
    std::vector<std::string> ids;
    for (const auto& key : (*snapshot)->newest_first())
        if (*key->author == username) ids.push_back(key->id.text());
    return change_each(lock, ids, [&](const PayloadStore& current, const std::string& id) {
        return unless_changed_meanwhile(delete_post(current, id, username, kNotAsOwner));
    });
}

StorageStatus erase_envelopes(const StoreLock& lock, const PayloadStore& store,
                              std::string_view username) {
    auto envelopes = read_all_envelopes(store);
    if (!envelopes) return storage_failure(envelopes.error());
    std::vector<std::string> ids;
    for (const Envelope& envelope : *envelopes)
        if (envelope.sender == username || envelope.recipient == username)
            ids.push_back(envelope.id);
    return change_each(lock, ids, [&](const PayloadStore& current, const std::string& id) {
        return unless_changed_meanwhile(delete_envelope_for(current, id, username));
    });
}

StorageStatus erase_room_messages(const StoreLock& lock, const PayloadStore& store,
                                  std::string_view username) {
    auto messages = list_all_room_messages(store);
    if (!messages) return storage_failure(messages.error());
    std::erase_if(*messages, [&](const StoredRoomMessage& stored) {
        return stored.message.author != username;
    });
    return change_each(
        lock, *messages, [&](const PayloadStore& current, const StoredRoomMessage& stored) {
            return unless_changed_meanwhile(delete_room_message(current, stored.space_id,
                                                                stored.room_id, stored.message.id,
                                                                username, kNotAsOwner));
        });
}

StorageStatus erase_uploads(const StoreLock& lock, const PayloadStore& store,
                            std::string_view username) {
    auto records = list_upload_records(store);
    if (!records) return storage_failure(records.error());
    std::vector<std::string> ids;
    for (const UploadRecord& record : *records)
        if (record.created_by == username) ids.push_back(record.id);
    return change_each(lock, ids, [&](const PayloadStore& current, const std::string& id) {
        return unless_changed_meanwhile(terminate_upload(current, id, username, kNotAsOwner));
    });
}

// Both stores or neither counts: after a private failure the public store is left as it is, so
// that the job, repeated by a later reply, starts again from the same side.
StorageStatus erase_account(const StoreLocks& locks, std::string_view username) {
    if (auto erased = erase_account_payloads(locks.private_store, username); !erased) return erased;
    return erase_account_payloads(locks.public_store, username);
}

const StoreLock& store_named(const StoreLocks& locks, std::string_view storage) {
    return storage == "public" ? locks.public_store : locks.private_store;
}

// Runs one deletion in write mode; whether it deleted anything, a failure counting as nothing.
template <class Deletion>
bool deleted_by(const StoreLock& lock, Deletion&& deletion) {
    if (auto store = current_store(lock)) prepare_attachment_counts(*store);
    bool deleted = false;
    (void)lock.change([&](const PayloadStore& store) -> StorageStatus {
        deleted = deletion(store);
        return {};
    });
    return deleted;
}

}  // namespace

StorageStatus erase_account_payloads(const StoreLock& lock, std::string_view username) {
    auto store = current_store(lock);
    if (!store) return storage_failure(store.error());
    prepare_attachment_counts(*store);
    // Posts and envelopes go before the uploads so that their attachments leave with them.
    for (EraseStep step : {erase_posts, erase_envelopes, erase_room_messages, erase_uploads})
        if (auto done = step(lock, *store, username); !done) return done;
    return {};
}

void carry_out_jobs(const StoreLocks& locks, const HeartbeatJobs& jobs,
                    SharedReconciliation& reconciliation) {
    for (const EraseJob& job : jobs.erase_user_jobs) {
        if (auto erased = erase_account(locks, job.username); !erased) {
            log::warning("Could not erase account payloads on Vesk: " + erased.error().message());
            continue;
        }
        reconciliation.record(ReconciliationList::CompletedEraseJobs, job.id);
    }
    for (const Deletion& deletion : jobs.envelope_deletions) {
        if (deleted_by(store_named(locks, deletion.storage), [&](const PayloadStore& store) {
                auto deleted = delete_envelope_by_id(store, deletion.id);
                return deleted && *deleted;
            }))
            reconciliation.record(ReconciliationList::DeletedEnvelopes, deletion.id);
    }
    for (const std::string& id : jobs.public_delete_post_ids) {
        if (deleted_by(locks.public_store, [&](const PayloadStore& store) {
                auto deleted = delete_post(store, id, "", kAsOwner);
                return deleted && deleted->has_value();
            }))
            reconciliation.record(ReconciliationList::DeletedPublicPosts, id);
    }
}

}  // namespace vesk
