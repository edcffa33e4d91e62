#pragma once

// Private message envelopes of a store, one file per envelope in "mivo-envelopes". Only the
// sender and the recipient of an envelope can see or delete it. Callers hold the node state lock:
// read mode for reading, write mode for creation and deletion.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/envelope_record.hpp"
#include "storage/payload_store.hpp"
#include "storage/storage_error.hpp"

namespace vesk {

inline constexpr std::size_t kMaxEnvelopeBytes = 65536;

// Checks the envelope and its attachments (completed uploads of this store by the sender, under
// `reservation_id` or under none when it is absent) and writes it. An existing id is
// `AlreadyExists`; an envelope that would take more than 65,536 bytes is `Full`.
StorageResult<Envelope> create_envelope(const PayloadStore& store, const Envelope& envelope,
                                        std::string_view caller,
                                        const std::optional<std::string>& reservation_id);

// Stores an envelope as another node held it, for a storage move. Its attachments must be
// completed uploads of this store of the sizes it names, whoever created them. An identical
// envelope already stored is success without a write; any other one under the id is
// `AlreadyExists`.
StorageStatus import_envelope(const PayloadStore& store, const Envelope& envelope);

// The envelope, or absent when the id is not a storage id or its file is missing or does not
// parse; a file that cannot be read is `Io`. No participant check: for the node's own bookkeeping.
StorageLookup<Envelope> read_envelope(const PayloadStore& store, std::string_view id);

// The envelope when `caller` is its sender or recipient; absent otherwise, so that nobody else
// can tell whether the id exists.
StorageLookup<Envelope> read_envelope_for(const PayloadStore& store, std::string_view id,
                                          std::string_view caller);

// Every envelope of the store that can be read and parsed; the others are left out, so that one
// unreadable file does not hide the rest.
StorageResult<std::vector<Envelope>> read_all_envelopes(const PayloadStore& store);

// The same in two steps, so that a caller can hold the node state lock while the names are
// listed and read the files after letting go of it: the names of the envelope files, and the
// envelope in one of them (absent when it is gone meanwhile or does not parse).
StorageResult<std::vector<std::string>> envelope_file_names(const PayloadStore& store);
StorageLookup<Envelope> read_envelope_file(const PayloadStore& store, const std::string& name);

// Removes the envelope file and then its attachments' uploads that no other post or envelope
// carries, for either participant. False when the caller cannot see such an envelope.
StorageResult<bool> delete_envelope_for(const PayloadStore& store, std::string_view id,
                                        std::string_view caller);

// The same without a participant check, for the node's owner. False when there is no envelope
// with this id.
StorageResult<bool> delete_any_envelope(const PayloadStore& store, std::string_view id);

// The same for deletions ordered by the coordinator. An envelope whose file is already gone counts
// as deleted; one whose file does not parse is left alone and not deleted.
StorageResult<bool> delete_envelope_by_id(const PayloadStore& store, std::string_view id);

}  // namespace vesk
