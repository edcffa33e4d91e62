#include "storage/attachments.hpp"

#include <sys/stat.h>

#include "storage/uploads.hpp"

namespace vesk {

StorageStatus check_attachment(const PayloadStore& store, std::string_view upload_id,
                               std::uint64_t size, const std::optional<AttachmentOwner>& owner) {
    auto upload = completed_upload(store, upload_id);
    if (!upload) return storage_failure(upload.error());
    if (!*upload) return storage_failure(StorageError::not_found());
    const UploadRecord& record = (*upload)->record;
    if (owner && (record.created_by != owner->creator ||
                  record.public_reservation_id != owner->reservation_id))
        return storage_failure(StorageError::not_found());
    struct stat info {};
    if (::stat((*upload)->data_path.c_str(), &info) != 0 ||
        static_cast<std::uint64_t>(info.st_size) != size)
        return storage_failure(StorageError::not_found());
    return {};
}

void remove_attached_upload(const PayloadStore& store, std::string_view upload_id) {
    (void)terminate_upload(store, upload_id, "", true);
}

}  // namespace vesk
