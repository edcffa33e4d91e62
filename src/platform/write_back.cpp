#include "platform/write_back.hpp"

#include <fcntl.h>

namespace vesk {

void WriteBack::written_up_to(std::uint64_t end) {
    if (end < started_to_ + step_) return;
    const std::uint64_t length = (end - started_to_) / step_ * step_;
    // Only SYNC_FILE_RANGE_WRITE: it queues the pages for writing and returns; waiting is left
    // to the flush.
    (void)::sync_file_range(fd_, static_cast<off64_t>(started_to_), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
    started_to_ += length;
}

}  // namespace vesk
