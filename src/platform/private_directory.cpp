/*
 * Creates directories that only their owner can enter, and takes group and world access away from
 * existing ones.
 */
#include "platform/private_directory.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "platform/os_error.hpp"

namespace fs = std::filesystem;

namespace vesk {

namespace {

constexpr mode_t kOwnerOnly = S_IRWXU;
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

}  // namespace

Status create_private_directory(const fs::path& given) {
    // "dir/" names "dir": its parent is what must exist beforehand.
    const fs::path path = given.has_filename() ? given : given.parent_path();
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return fail(os_error_message(error));
    }
    if (::mkdir(path.c_str(), kOwnerOnly) == 0) return {};
    // Saved because `stat` may overwrite errno. An existing directory counts as success, also
    // through a symbolic link, which `stat` follows; otherwise the error of `mkdir` is reported.
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fail(os_error_message(error));
}

Result<bool> restrict_to_owner(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(last_os_error());
    if ((info.st_mode & kOthersBits) == 0) return false;
    // The mask 07777 drops the file type bits and keeps setuid, setgid and sticky: mode 02755
    // becomes 02700.
    if (::chmod(path.c_str(), info.st_mode & ~kOthersBits & 07777) != 0)
        return fail(last_os_error());
    return true;
}

}  // namespace vesk
