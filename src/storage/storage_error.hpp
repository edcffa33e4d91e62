#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/os_error.hpp"

namespace vesk {

enum class StorageErrorKind {
    Io,
    Invalid,
    NotFound,
    Forbidden,
    Full,
    AlreadyExists,
    OffsetMismatch
};

// The one failure type of every storage operation. `Io` and `Invalid` carry their own text, and an
// `Io` failure of a system call its error number too; `OffsetMismatch` carries the offset the
// upload record holds, so the client can resume from it.
class StorageError {
  public:
    static StorageError io(std::string text) { return {StorageErrorKind::Io, std::move(text), 0}; }
    static StorageError io(OsError error) {
        StorageError made{StorageErrorKind::Io, error.message(), 0};
        made.os_error_ = error;
        return made;
    }
    static StorageError invalid(std::string text) {
        return {StorageErrorKind::Invalid, std::move(text), 0};
    }
    static StorageError not_found() { return {StorageErrorKind::NotFound, {}, 0}; }
    static StorageError forbidden() { return {StorageErrorKind::Forbidden, {}, 0}; }
    static StorageError full() { return {StorageErrorKind::Full, {}, 0}; }
    static StorageError already_exists() { return {StorageErrorKind::AlreadyExists, {}, 0}; }
    static StorageError offset_mismatch(std::uint64_t stored_offset) {
        return {StorageErrorKind::OffsetMismatch, {}, stored_offset};
    }

    StorageErrorKind kind() const { return kind_; }
    // Meaningful for `OffsetMismatch` only.
    std::uint64_t stored_offset() const { return stored_offset_; }
    // The failed system call of an `Io` failure that had one; error number 0 for any other.
    const OsError& os_error() const { return os_error_; }
    // The variant's own text, as used wherever the error is shown as plain text.
    std::string message() const;
    // An `Io` failure because the disk had no room: never the client's fault, and said once per
    // spell rather than once per request.
    bool disk_full() const;

    bool operator==(const StorageError&) const = default;

  private:
    StorageError(StorageErrorKind kind, std::string text, std::uint64_t offset)
        : kind_(kind), text_(std::move(text)), stored_offset_(offset) {}

    StorageErrorKind kind_;
    std::string text_;
    std::uint64_t stored_offset_;
    OsError os_error_{};
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

using StorageStatus = StorageResult<void>;

// What every storage read of one item gives: the item, absent when there is no such item, or the
// failure that kept it from being read.
template <class T>
using StorageLookup = StorageResult<std::optional<T>>;

inline std::unexpected<StorageError> storage_failure(StorageError error) {
    return std::unexpected(std::move(error));
}

// An `Io` failure of a system call, e.g. "No such file or directory (os error 2)", from its error
// or from the current errno.
std::unexpected<StorageError> io_failure(OsError error);
std::unexpected<StorageError> io_failure_from_errno();

}  // namespace vesk
