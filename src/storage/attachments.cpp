/*
 * Decides whether an upload may be attached, and removes one that no item carries any more. The
 * check goes from the upload's record to its owner and then to the real size of its data file. The
 * removal relies on the number of carriers, so it must run after the item's own file is gone or
 * rewritten, or that item would still count as one.
 */
#include "storage/attachments.hpp"

#include <sys/stat.h>

#include "storage/attachment_references.hpp"
#include "storage/uploads.hpp"

namespace vesk {

StorageStatus check_attachment(const PayloadStore& store, std::string_view upload_id,
                               std::uint64_t size, const std::optional<AttachmentOwner>& owner) {
    auto upload = completed_upload(store, upload_id);
    if (!upload) return storage_failure(upload.error());
    // The outer result holds a read error; the inner optional is empty when there is no such
    // completed upload.
    if (!*upload) return storage_failure(StorageError::not_found());
    const UploadRecord& record = (*upload)->record;
    // An upload of another owner gets the same answer as a missing one, so the caller does not
    // learn that it exists.
    if (owner && (record.created_by != owner->creator ||
                  record.public_reservation_id != owner->reservation_id))
        return storage_failure(StorageError::not_found());
    struct stat info {};
    if (::stat((*upload)->data_path.c_str(), &info) != 0 ||
        static_cast<std::uint64_t>(info.st_size) != size)
        return storage_failure(StorageError::not_found());
    return {};
}

namespace {

StorageResult<std::size_t> attachment_reference_count(const PayloadStore& store,
                                                      std::string_view upload_id) {
    if (store.attachment_references)
        return store.attachment_references->count(upload_id, *store.clock);
    // Without a kept index, each call reads both folders in full.
    return AttachmentReferences::count_fresh(store.root, upload_id);
}

}  // namespace

void release_attached_upload(const PayloadStore& store, std::string_view upload_id) {
    auto carriers = attachment_reference_count(store, upload_id);
    if (!carriers || *carriers > 0) return;
    (void)terminate_upload(store, upload_id, "", true);
}

}  // namespace vesk
