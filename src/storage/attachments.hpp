#pragma once

// The uploads that posts and envelopes carry as attachments: the rule an upload must meet to be
// attached, and their removal once no item carries them. One upload may be carried by several
// items (a picture in a post and in an envelope), even of different accounts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/payload_store.hpp"
#include "storage/storage_error.hpp"

namespace vesk {

// Who an attached upload must belong to.
struct AttachmentOwner {
    std::string_view creator;
    // The reservation the upload must have been created under; none means an upload without one.
    const std::optional<std::string>& reservation_id;
};

// An attachment must be a completed upload of the same store whose data file holds exactly
// `size` bytes; with an owner, it must also have been created by that account under that
// reservation. Anything else is `NotFound`; `Io` from reading the upload is passed on.
StorageStatus check_attachment(const PayloadStore& store, std::string_view upload_id,
                               std::uint64_t size, const std::optional<AttachmentOwner>& owner);

// Removes an attached upload, whoever created it, unless another post or envelope of the store
// still carries it. Called once the item that carried it is gone (or no longer carries it), so a
// failure here cannot be undone and is dropped: at worst the upload stays as an orphan, which is
// also the outcome when the other items cannot be read.
void release_attached_upload(const PayloadStore& store, std::string_view upload_id);

template <class Attachments>
void release_attached_uploads(const PayloadStore& store, const Attachments& attachments) {
    for (const auto& attachment : attachments) release_attached_upload(store, attachment.id);
}

}  // namespace vesk
