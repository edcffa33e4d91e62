/*
 * Turns error numbers into messages of one fixed form, text then number, and recognises a full
 * disk either by number or by that form at the end of a message.
 */
#include "platform/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vesk {

namespace {

// The error numbers of a file system without room.
constexpr int kFullDiskErrors[] = {ENOSPC, EDQUOT};

}  // namespace

std::string os_error_text(int error_number) {
    char buffer[256];
    // The GNU form may return a static string and leave `buffer` untouched, so its result is what
    // gets copied.
    return strerror_r(error_number, buffer, sizeof buffer);  // the GNU form: safe between threads
}

std::string os_error_message(int error_number) {
    return os_error_text(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_message(const std::error_code& error) {
    // Only these categories hold errno values on Linux; other codes keep their own text, without a
    // number.
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_message(error.value());
    return error.message();
}

std::string last_os_error() {
    return os_error_message(errno);
}

bool reports_full_disk(std::string_view message) {
    for (int error_number : kFullDiskErrors)
        if (message.ends_with(os_error_message(error_number))) return true;
    return false;
}

bool OsError::disk_full() const {
    return std::ranges::find(kFullDiskErrors, number) != std::end(kFullDiskErrors);
}

std::unexpected<OsError> last_os_failure() {
    return std::unexpected(OsError{errno});
}

}  // namespace vesk
