#include "storage/directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.hpp"

namespace vesk {

Result<DirectoryStream> DirectoryStream::open_at(int parent_fd, const char* name) {
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int saved = errno;
        ::close(fd);
        return fail(os_error_message(saved));
    }
    return DirectoryStream(dir);
}

DirectoryStream::~DirectoryStream() {
    if (dir_ != nullptr) ::closedir(dir_);
}

int DirectoryStream::fd() const {
    return ::dirfd(dir_);
}

Result<const dirent*> DirectoryStream::next() {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir_);
        if (entry == nullptr) {
            if (errno != 0) return fail(last_os_error());
            return nullptr;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            return entry;
    }
}

}  // namespace vesk
