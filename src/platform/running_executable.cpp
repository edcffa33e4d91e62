/*
 * Reads the kernel's /proc/self/exe link through the error-code overload, so that a failure
 * becomes a message, not an exception.
 */
#include "platform/running_executable.hpp"

#include "platform/os_error.hpp"

namespace vesk {

Result<std::filesystem::path> running_executable() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(os_error_message(error));
    return path;
}

}  // namespace vesk
