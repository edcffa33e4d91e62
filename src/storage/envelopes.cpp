/*
 * Keeps each envelope as one JSON file named after its storage id, and creates, imports, reads and
 * deletes them. Both ways in run check_envelope, serialise, compare the size, ask for admission
 * and then write atomically, so a refusal at any of these steps comes before the write. Reads by
 * id share one lookup, with the participant filter layered on top, and the deletions end in one
 * helper that takes the outcome of whichever read suits the caller. Looking for an existing file
 * and writing are separate steps, which is why creation needs the write lock.
 */
#include "storage/envelopes.hpp"

#include <unordered_set>

#include "storage/attachments.hpp"
#include "storage/file_tree.hpp"
#include "storage/record_files.hpp"
#include "storage/storage_id.hpp"

namespace vesk {

namespace {

constexpr std::string_view kEnvelopeSuffix = ".envelope.json";

// Takes a parsed id, not raw text, so a string that StorageId::parse refuses never becomes part of
// this path.
std::filesystem::path envelope_path(const PayloadStore& store, const StorageId& id) {
    return store.envelopes_directory() / (id.text() + std::string(kEnvelopeSuffix));
}

std::unexpected<StorageError> invalid_envelope() {
    return storage_failure(StorageError::invalid("Message envelope is invalid."));
}

// One rule set for envelopes written here and envelopes moved here, so that whatever this node
// accepted another node imports. Each attachment is judged in turn, its form and then its upload,
// as a post's are; with an owner, the upload must also be that sender's under that reservation.
StorageStatus check_envelope(const PayloadStore& store, const Envelope& envelope,
                             const std::optional<AttachmentOwner>& owner) {
    if (!envelope_is_well_formed(envelope)) return invalid_envelope();
    // Naming one upload twice makes the envelope invalid. The views point into the envelope's own
    // strings, which outlive this set.
    std::unordered_set<std::string_view> seen;
    for (const EnvelopeAttachment& attachment : envelope.attachments) {
        if (!seen.insert(attachment.id).second || !envelope_attachment_is_valid(attachment))
            return invalid_envelope();
        if (auto found = check_attachment(store, attachment.id, attachment.size, owner); !found)
            return found;
    }
    return {};
}

// Removes the file first: an envelope must never survive pointing at uploads that are gone.
StorageStatus remove_envelope(const PayloadStore& store, const StorageId& id,
                              const Envelope& envelope) {
    if (auto removed = remove_file_if_present(*store.file_system, envelope_path(store, id));
        !removed)
        return removed;
    // Comes after the removal, so that this envelope no longer counts as a carrier of the uploads.
    // No result is taken from it: once the file is gone, the deletion is a success.
    release_attached_uploads(store, envelope.attachments);
    return {};
}

}  // namespace

StorageResult<Envelope> create_envelope(const PayloadStore& store, const Envelope& envelope,
                                        std::string_view caller,
                                        const std::optional<std::string>& reservation_id) {
    // Callers can write only in their own name; a mismatch is refused before any upload is looked
    // up.
    if (envelope.sender != caller) return invalid_envelope();
    if (auto valid =
            check_envelope(store, envelope, AttachmentOwner{envelope.sender, reservation_id});
        !valid)
        return storage_failure(valid.error());
    // Dereferencing without a test relies on check_envelope having accepted the id.
    const std::filesystem::path path = envelope_path(store, *StorageId::parse(envelope.id));
    if (record_file_exists(path)) return storage_failure(StorageError::already_exists());
    const std::string serialised = json::record_text(envelope);
    if (serialised.size() > kMaxEnvelopeBytes) return storage_failure(StorageError::full());
    if (auto admitted = check_admission(store, serialised.size()); !admitted)
        return storage_failure(admitted.error());
    if (auto written = write_atomically(*store.file_system, path, serialised); !written)
        return storage_failure(written.error());
    return envelope;
}

StorageStatus import_envelope(const PayloadStore& store, const Envelope& envelope) {
    // The participants are whoever they were on the node it comes from, and the attachments
    // arrived by moves of their own, so who created them is not compared.
    if (auto valid = check_envelope(store, envelope, std::nullopt); !valid) return valid;
    auto existing = read_envelope(store, envelope.id);
    if (!existing) return storage_failure(existing.error());
    // A stored file that does not parse reads as absent, so an import replaces it, whereas
    // create_envelope goes by the file's presence and answers AlreadyExists.
    if (*existing) {
        // The comparison covers every member. A move repeated after it succeeded ends here, before
        // admission is asked for, so it succeeds even if the store has filled up meanwhile.
        if (**existing == envelope) return {};
        return storage_failure(StorageError::already_exists());
    }
    const std::string serialised = json::record_text(envelope);
    if (serialised.size() > kMaxEnvelopeBytes) return storage_failure(StorageError::full());
    if (auto admitted = check_admission(store, serialised.size()); !admitted) return admitted;
    return write_atomically(*store.file_system,
                            envelope_path(store, *StorageId::parse(envelope.id)), serialised);
}

StorageLookup<Envelope> read_envelope(const PayloadStore& store, std::string_view id) {
    const auto storage_id = StorageId::parse(id);
    if (!storage_id) return std::nullopt;
    return read_record<Envelope>(envelope_path(store, *storage_id));
}

StorageLookup<Envelope> read_envelope_for(const PayloadStore& store, std::string_view id,
                                          std::string_view caller) {
    auto envelope = read_envelope(store, id);
    if (envelope && *envelope && (*envelope)->sender != caller && (*envelope)->recipient != caller)
        return std::nullopt;
    return envelope;
}

StorageResult<std::vector<Envelope>> read_all_envelopes(const PayloadStore& store) {
    auto names = envelope_file_names(store);
    if (!names) return storage_failure(names.error());
    std::vector<Envelope> envelopes;
    for (const std::string& name : *names) {
        auto envelope = read_envelope_file(store, name);
        if (envelope && *envelope) envelopes.push_back(std::move(**envelope));
    }
    return envelopes;
}

StorageResult<std::vector<std::string>> envelope_file_names(const PayloadStore& store) {
    return record_file_names(store.envelopes_directory(), kEnvelopeSuffix);
}

// The name is joined to the directory as it stands, so it has to be one that envelope_file_names
// returned.
StorageLookup<Envelope> read_envelope_file(const PayloadStore& store, const std::string& name) {
    return read_record<Envelope>(store.envelopes_directory() / name);
}

namespace {

// Who may see the envelope was settled by the read passed in: its error is handed on, absent
// becomes false, and only an envelope that was found is removed. Having been found also means that
// the id parses, which the dereference below relies on.
StorageResult<bool> delete_read_envelope(const PayloadStore& store, std::string_view id,
                                         const StorageLookup<Envelope>& envelope) {
    if (!envelope) return storage_failure(envelope.error());
    if (!*envelope) return false;
    if (auto removed = remove_envelope(store, *StorageId::parse(id), **envelope); !removed)
        return storage_failure(removed.error());
    return true;
}

}  // namespace

StorageResult<bool> delete_envelope_for(const PayloadStore& store, std::string_view id,
                                        std::string_view caller) {
    return delete_read_envelope(store, id, read_envelope_for(store, id, caller));
}

StorageResult<bool> delete_any_envelope(const PayloadStore& store, std::string_view id) {
    return delete_read_envelope(store, id, read_envelope(store, id));
}

StorageResult<bool> delete_envelope_by_id(const PayloadStore& store, std::string_view id) {
    auto removed = delete_any_envelope(store, id);
    // False so far means either that the file is gone or that it does not parse. Looking for the
    // file tells the two apart: gone gives true, still there gives false. An id that is not a
    // storage id gives false as well.
    if (!removed || *removed) return removed;
    const auto storage_id = StorageId::parse(id);
    return storage_id && !record_file_exists(envelope_path(store, *storage_id));
}

}  // namespace vesk
