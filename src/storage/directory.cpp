/*
 * Reads directory entries in batches from the kernel into one buffer and hands them out one at a
 * time. `next` refills the buffer once `position_` has reached `filled_`. A returned entry points
 * into that buffer, so a caller must copy what it needs before it calls `next` again or destroys
 * the stream.
 */
#include "storage/directory.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os_error.hpp"

namespace vesk {

namespace {

// Large enough for a few hundred entries per system call.
constexpr std::size_t kEntryBufferBytes = 32768;

}  // namespace

DirectoryStream::DirectoryStream(UniqueFd fd)
    : fd_(std::move(fd)), buffer_(std::make_unique<char[]>(kEntryBufferBytes)) {}

Result<DirectoryStream> DirectoryStream::open_at(int parent_fd, const char* name) {
    UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(last_os_error());
    return DirectoryStream(std::move(fd));
}

Result<const dirent*> DirectoryStream::next() {
    // On Linux x86-64 and other LP64 targets `dirent` has exactly the layout getdents64 writes.
    static_assert(sizeof(ino_t) == 8 && sizeof(off_t) == 8);
    for (;;) {
        if (position_ == filled_) {
            const long got = ::syscall(SYS_getdents64, fd_.get(), buffer_.get(), kEntryBufferBytes);
            if (got < 0) {
                if (errno == EINTR) continue;
                return fail(last_os_error());
            }
            if (got == 0) return nullptr;
            filled_ = static_cast<std::size_t>(got);
            position_ = 0;
        }
        const auto* entry = reinterpret_cast<const dirent*>(buffer_.get() + position_);
        // Records vary in length with their names, so `d_reclen` leads to the next one. Stepping
        // before the test is what lets the loop move past "." and "..".
        position_ += entry->d_reclen;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            return entry;
    }
}

}  // namespace vesk
