#pragma once

// Completed uploads made through the real upload operations, for tests of the items that carry
// them as attachments.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "storage/upload_writers.hpp"
#include "storage/uploads.hpp"
#include "support/storage_fixture.hpp"

namespace vesk::testing {

class StringSource : public ByteSource {
  public:
    explicit StringSource(std::string data) : data_(std::move(data)) {}
    Result<std::size_t> read(char* buffer, std::size_t size) override {
        const std::size_t count = std::min(size, data_.size() - position_);
        std::copy_n(data_.data() + position_, count, buffer);
        position_ += count;
        return count;
    }

  private:
    std::string data_;
    std::size_t position_ = 0;
};

// Creates an upload of `size` bytes by `creator` and fills it; returns its id.
inline std::string completed_upload_of(const PayloadStore& store, const std::string& creator,
                                       std::size_t size,
                                       const std::optional<std::string>& reservation = {}) {
    std::optional<UploadReservation> charged;
    if (reservation) charged = UploadReservation{*reservation, 1ull << 40};
    auto created = create_upload(testing::direct_lock(store), size, "", creator, charged);
    if (!created) throw std::runtime_error(created.error().message());
    if (size == 0) return created->id;  // complete from its creation
    StringSource body(std::string(size, 'b'));
    UploadWriters writers;
    auto filled = append_upload_chunk(direct_lock(store), writers, created->id, 0, size, body, {},
                                      creator, false);
    if (!filled || !filled->record.complete)
        throw std::runtime_error("the upload did not complete");
    return created->id;
}

}  // namespace vesk::testing
