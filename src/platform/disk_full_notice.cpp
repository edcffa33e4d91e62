#include "platform/disk_full_notice.hpp"

#include <string>

#include "platform/log.hpp"

namespace vesk {

void DiskFullNotice::write_failed(std::string_view detail) {
    if (said_.exchange(true)) return;
    log::warning("The disk is full: " + std::string(detail) +
                 ". Writes fail until space is freed.");
}

void DiskFullNotice::write_succeeded() {
    // Every successful write passes here; only the end of a spell needs to write the flag.
    if (said_.load(std::memory_order_relaxed)) said_.store(false);
}

}  // namespace vesk
