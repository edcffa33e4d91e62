#include "storage/envelopes.hpp"

#include <unordered_set>

#include "platform/text.hpp"
#include "storage/attachments.hpp"
#include "storage/file_tree.hpp"
#include "storage/record_files.hpp"
#include "storage/storage_id.hpp"

namespace vesk {

namespace {

constexpr std::string_view kEnvelopeSuffix = ".envelope.json";
constexpr std::size_t kMaxEnvelopeAttachments = 12;
constexpr std::size_t kMaxEnvelopeBodyBytes = 16000;
constexpr std::size_t kMaxAttachmentNameBytes = 180;
constexpr std::size_t kMaxAttachmentTypeBytes = 120;

std::filesystem::path envelope_path(const PayloadStore& store, const StorageId& id) {
    return store.envelopes_directory() / (id.text() + std::string(kEnvelopeSuffix));
}

StorageStatus check_envelope_rules(const Envelope& envelope, std::string_view caller) {
    if (envelope.sender != caller || !is_storage_id(envelope.id) ||
        envelope.recipient == envelope.sender ||
        envelope.attachments.size() > kMaxEnvelopeAttachments ||
        envelope.body.size() > kMaxEnvelopeBodyBytes ||
        (envelope.attachments.empty() && trim(envelope.body).empty()))
        return storage_failure(StorageError::invalid("Message envelope is invalid."));
    return {};
}

// An envelope written on another node: both participants are whoever they were there, and every
// attachment must be well formed, since no upload of this node vouched for its name and type.
StorageStatus check_imported_envelope_rules(const Envelope& envelope) {
    const auto invalid = [] {
        return storage_failure(StorageError::invalid("Message envelope is invalid."));
    };
    if (!is_storage_id(envelope.id) || envelope.sender.empty() || envelope.recipient.empty() ||
        envelope.recipient == envelope.sender ||
        envelope.attachments.size() > kMaxEnvelopeAttachments ||
        envelope.body.size() > kMaxEnvelopeBodyBytes || envelope.created_at < 0 ||
        (envelope.attachments.empty() && trim(envelope.body).empty()))
        return invalid();
    std::unordered_set<std::string_view> seen;
    for (const EnvelopeAttachment& attachment : envelope.attachments) {
        if (!seen.insert(attachment.id).second || !is_storage_id(attachment.id) ||
            !is_printable_within(attachment.name, 1, kMaxAttachmentNameBytes) ||
            !is_printable_within(attachment.mime_type, 1, kMaxAttachmentTypeBytes))
            return invalid();
    }
    return {};
}

std::optional<Envelope> read_envelope_at(const std::filesystem::path& path) {
    auto content = read_record_file(path);
    if (!content) return std::nullopt;
    auto envelope = envelope_from_json(*content);
    if (!envelope) return std::nullopt;
    return std::move(*envelope);
}

// Removes the file first: an envelope must never survive pointing at uploads that are gone.
StorageStatus remove_envelope(const PayloadStore& store, const StorageId& id,
                              const Envelope& envelope) {
    if (auto removed = remove_record_file(envelope_path(store, id)); !removed) return removed;
    release_attached_uploads(store, envelope.attachments);
    return {};
}

}  // namespace

StorageResult<Envelope> create_envelope(const PayloadStore& store, const Envelope& envelope,
                                        std::string_view caller,
                                        const std::optional<std::string>& reservation_id) {
    if (auto valid = check_envelope_rules(envelope, caller); !valid)
        return storage_failure(valid.error());
    const AttachmentOwner owner{envelope.sender, reservation_id};
    for (const EnvelopeAttachment& attachment : envelope.attachments) {
        if (auto found = check_attachment(store, attachment.id, attachment.size, owner); !found)
            return storage_failure(found.error());
    }
    const std::filesystem::path path = envelope_path(store, *StorageId::parse(envelope.id));
    if (record_file_exists(path)) return storage_failure(StorageError::already_exists());
    const std::string serialised = envelope_to_json(envelope);
    if (serialised.size() > kMaxEnvelopeBytes) return storage_failure(StorageError::full());
    if (auto admitted = check_admission(store, serialised.size()); !admitted)
        return storage_failure(admitted.error());
    if (auto written = write_atomically(path, serialised); !written)
        return storage_failure(written.error());
    return envelope;
}

StorageStatus import_envelope(const PayloadStore& store, const Envelope& envelope) {
    if (auto valid = check_imported_envelope_rules(envelope); !valid) return valid;
    // The attachments arrived by moves of their own, so who created them is not compared.
    for (const EnvelopeAttachment& attachment : envelope.attachments) {
        if (auto found = check_attachment(store, attachment.id, attachment.size, std::nullopt);
            !found)
            return found;
    }
    if (auto existing = read_envelope(store, envelope.id)) {
        if (*existing == envelope) return {};
        return storage_failure(StorageError::already_exists());
    }
    const std::string serialised = envelope_to_json(envelope);
    if (serialised.size() > kMaxEnvelopeBytes) return storage_failure(StorageError::full());
    if (auto admitted = check_admission(store, serialised.size()); !admitted) return admitted;
    return write_atomically(envelope_path(store, *StorageId::parse(envelope.id)), serialised);
}

std::optional<Envelope> read_envelope(const PayloadStore& store, std::string_view id) {
    const auto storage_id = StorageId::parse(id);
    if (!storage_id) return std::nullopt;
    return read_envelope_at(envelope_path(store, *storage_id));
}

std::optional<Envelope> read_envelope_for(const PayloadStore& store, std::string_view id,
                                          std::string_view caller) {
    auto envelope = read_envelope(store, id);
    if (envelope && envelope->sender != caller && envelope->recipient != caller)
        return std::nullopt;
    return envelope;
}

StorageResult<std::vector<Envelope>> read_all_envelopes(const PayloadStore& store) {
    auto names = envelope_file_names(store);
    if (!names) return storage_failure(names.error());
    std::vector<Envelope> envelopes;
    for (const std::string& name : *names)
        if (auto envelope = read_envelope_file(store, name))
            envelopes.push_back(std::move(*envelope));
    return envelopes;
}

StorageResult<std::vector<std::string>> envelope_file_names(const PayloadStore& store) {
    return record_file_names(store.envelopes_directory(), kEnvelopeSuffix);
}

std::optional<Envelope> read_envelope_file(const PayloadStore& store, const std::string& name) {
    return read_envelope_at(store.envelopes_directory() / name);
}

namespace {

StorageResult<bool> delete_read_envelope(const PayloadStore& store, std::string_view id,
                                         const std::optional<Envelope>& envelope) {
    if (!envelope) return false;
    if (auto removed = remove_envelope(store, *StorageId::parse(id), *envelope); !removed)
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
    if (!removed || *removed) return removed;
    const auto storage_id = StorageId::parse(id);
    return storage_id && !record_file_exists(envelope_path(store, *storage_id));
}

}  // namespace vesk
