#include "platform/files.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace vesk {

namespace {

constexpr std::size_t kReadStep = 8192;

// `put(data, size, done)` writes once and returns what write(2) returns.
template <class Put>
Status write_loop(std::string_view bytes, Put put) {
    std::uint64_t done = 0;
    while (!bytes.empty()) {
        const ssize_t written = put(bytes.data(), bytes.size(), done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        done += static_cast<std::uint64_t>(written);
    }
    return {};
}

Status sync_directory(const std::filesystem::path& directory) {
    UniqueFd fd(
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(last_os_error());
    if (::fsync(fd.get()) != 0) return fail(last_os_error());
    return {};
}

// Writes `bytes` to the open temporary, flushes and closes it, and renames it over `target`.
Status fill_and_rename(UniqueFd file, std::string_view bytes,
                       const std::filesystem::path& temporary,
                       const std::filesystem::path& target) {
    if (auto written = write_all(file.get(), bytes); !written) return written;
    if (::fsync(file.get()) != 0) return fail(last_os_error());
    if (auto closed = file.close(); !closed) return closed;
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(last_os_error());
    return {};
}

}  // namespace

Status write_all(int fd, std::string_view bytes) {
    return write_loop(bytes, [fd](const char* data, std::size_t size, std::uint64_t) {
        return ::write(fd, data, size);
    });
}

Status write_all_at(int fd, std::string_view bytes, std::uint64_t position) {
    return write_loop(bytes,
                      [fd, position](const char* data, std::size_t size, std::uint64_t done) {
                          return ::pwrite(fd, data, size, static_cast<off_t>(position + done));
                      });
}

Result<std::string> read_all(int fd) {
    std::string content;
    if (auto read = read_all_into(fd, content); !read) return fail(std::move(read.error()));
    return content;
}

Status read_all_into(int fd, std::string& content) {
    struct stat info {};
    const bool sized = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
    // One byte more than the reported size, so a file that did not grow ends in one more read.
    content.resize(sized ? static_cast<std::size_t>(info.st_size) + 1 : kReadStep);
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) content.resize(content.size() + kReadStep);
        const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            const Status outcome = got == 0 ? Status{} : fail(last_os_error());
            content.resize(filled);
            return outcome;
        }
        filled += static_cast<std::size_t>(got);
    }
}

Status wait_for_exclusive_lock(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return fail(last_os_error());
    }
    return {};
}

Status replace_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                          const std::filesystem::path& temporary) {
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!file) return fail(last_os_error());
    if (auto moved = fill_and_rename(std::move(file), bytes, temporary, target); !moved) {
        // A temporary that never became the target is of no use to anyone; on a full disk each
        // failed write would otherwise leave one more behind.
        ::unlink(temporary.c_str());
        return moved;
    }
    return sync_directory(target.parent_path());
}

}  // namespace vesk
