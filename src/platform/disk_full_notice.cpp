#include "platform/disk_full_notice.hpp"

#include <string>

#include "platform/log.hpp"

namespace vesk {

bool DiskFullNotice::write_failed(std::string_view error) {
    if (!reports_full_disk(error)) return false;
    say_full(error);
    return true;
}

bool DiskFullNotice::write_failed(const OsError& error) {
    if (!error.disk_full()) return false;
    say_full(error.message());
    return true;
}

void DiskFullNotice::write_succeeded() {
    // Every successful write passes here; only the end of a spell needs to write the flag.
    if (said_.load(std::memory_order_relaxed)) said_.store(false);
}

void DiskFullNotice::say_full(std::string_view error) {
    if (!said_.exchange(true))
        log::warning("The disk is full: " + std::string(error) +
                     ". Writes fail until space is freed.");
}

}  // namespace vesk
