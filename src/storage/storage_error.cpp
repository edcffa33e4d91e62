/*
 * Turns a failure into the text shown for it and wraps system-call errors as StorageError.
 * io_failure_from_errno hands errno to io_failure, which stores the error's own text; message
 * returns that text unchanged, while kinds without stored text get a sentence here.
 */
#include "storage/storage_error.hpp"

#include <cerrno>

namespace vesk {

std::string StorageError::message() const {
    switch (kind_) {
        case StorageErrorKind::Io:
        case StorageErrorKind::Invalid:
            return text_;
        case StorageErrorKind::NotFound:
            return "Upload or attachment was not found.";
        case StorageErrorKind::Forbidden:
            return "This item belongs to another account.";
        case StorageErrorKind::Full:
            return "Allocated storage is full.";
        case StorageErrorKind::AlreadyExists:
            return "Message already exists.";
        case StorageErrorKind::OffsetMismatch:
            return "Upload offset does not match (" + std::to_string(stored_offset_) + ").";
    }
    return text_;
}

bool StorageError::disk_full() const {
    return kind_ == StorageErrorKind::Io && os_error_.disk_full();
}

std::unexpected<StorageError> io_failure(OsError error) {
    return storage_failure(StorageError::io(error));
}

// Call it straight after the failed system call, since any later call may overwrite errno.
std::unexpected<StorageError> io_failure_from_errno() {
    return io_failure(OsError{errno});
}

}  // namespace vesk
