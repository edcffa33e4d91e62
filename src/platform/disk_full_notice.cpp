#include "platform/disk_full_notice.hpp"

#include <string>

#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace vesk {

bool DiskFullNotice::write_failed(std::string_view error) {
    if (!reports_full_disk(error)) return false;
    if (!said_.exchange(true))
        log::warning("The disk is full: " + std::string(error) +
                     ". Writes fail until space is freed.");
    return true;
}

void DiskFullNotice::write_succeeded() {
    // Every successful write passes here; only the end of a spell needs to write the flag.
    if (said_.load(std::memory_order_relaxed)) said_.store(false);
}

}  // namespace vesk
