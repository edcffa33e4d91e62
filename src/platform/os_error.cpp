#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace vesk {

std::string os_error_text(int error_number) {
    char buffer[256];
    return strerror_r(error_number, buffer, sizeof buffer);  // the GNU form: safe between threads
}

std::string os_error_message(int error_number) {
    return os_error_text(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_message(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_message(error.value());
    return error.message();
}

std::string last_os_error() { return os_error_message(errno); }

bool reports_full_disk(std::string_view message) {
    for (int error_number : {ENOSPC, EDQUOT})
        if (message.ends_with(os_error_message(error_number))) return true;
    return false;
}

}  // namespace vesk
