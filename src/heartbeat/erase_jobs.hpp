#pragma once

// Carrying out the deletions a heartbeat reply orders: whole accounts (erase jobs), single
// message envelopes and single public posts. Each store is read without the node state lock and
// changed under it in short batches, so that an erase of a large account never keeps uploads and
// downloads waiting for long; each deletion checks again under the lock that the item is still
// the account's.

#include <string_view>

#include "heartbeat/heartbeat_response.hpp"
#include "state/shared_reconciliation.hpp"
#include "storage/payload_store.hpp"
#include "storage/storage_error.hpp"
#include "storage/store_lock.hpp"

namespace vesk {

// Removes every payload of `username` from one store: its posts, the envelopes it sent or
// received, its room messages, then its uploads, each with its attached uploads. The first
// failure ends the erase; items the listings cannot read, and items that are gone or no longer the
// account's by the time their deletion comes, are left in place.
StorageStatus erase_account_payloads(const StoreLock& lock, std::string_view username);

// Carries out `jobs` in the order of the reply and records what was done: an erase job once it
// succeeded in both stores (the private store first; the public one is not touched after a
// private failure), an envelope or public post once it was deleted. A failed erase prints a
// warning and stays unrecorded, so a later reply that repeats it tries again.
void carry_out_jobs(const StoreLocks& locks, const HeartbeatJobs& jobs,
                    SharedReconciliation& reconciliation);

}  // namespace vesk
