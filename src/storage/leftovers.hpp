#pragma once

// What writes and receives that never finished leave in a store, and its removal by age. None of
// it is ever read: data files without a record (a creation or a removal cut short), temporaries
// of received files (".<id>.move.tmp" in "files") and temporaries of replaced records, posts,
// envelopes and messages ("<id>.json.tmp", "<id>.post.json.tmp", ... beside their targets),
// and what a clearing set aside beside the store and never removed.

#include <cstdint>
#include <string>
#include <unordered_set>

#include "storage/payload_store.hpp"
#include "storage/storage_error.hpp"
#include "storage/store_lock.hpp"

namespace vesk {

// Removes the leftovers of the store last modified at or before `cutoff` (milliseconds since the
// epoch; a negative cutoff counts as 0), by then no write under way can still own them.
// `recorded_uploads` holds the ids of the store's readable upload records, whose data files are no
// leftovers. The folders are read without the node state lock; each removal looks at its entry
// again under it (still as old, and a data file still without a readable record). Returns the
// bytes freed. A folder that cannot be opened, and an entry whose name or time cannot be read, are
// passed over; a removal that fails is `Io`.
StorageResult<std::uint64_t> sweep_leftovers(
    const StoreLock& lock, const std::unordered_set<std::string>& recorded_uploads,
    std::int64_t cutoff);

}  // namespace vesk
