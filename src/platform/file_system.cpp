/*
 * Carries out each `FileSystem` operation with its system call and turns a failed outcome into the
 * operating system's last error. The class holds no state, so one shared instance serves every
 * caller.
 */
#include "platform/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk {

namespace {

// Runs `call` again while a signal interrupts it.
template <class Call>
auto retrying(Call call) {
    for (;;) {
        auto outcome = call();
        // `errno` is consulted only after a negative outcome, because a successful call may leave
        // an old value in it.
        if (outcome >= 0 || errno != EINTR) return outcome;
    }
}

OsStatus checked(int outcome) {
    // Has to follow the system call directly: another call in between could overwrite `errno`.
    if (outcome != 0) return last_os_failure();
    return {};
}

class RealFileSystem final : public FileSystem {
  public:
    OsResult<UniqueFd> open(const std::filesystem::path& path, int flags,
                            mode_t mode) const override {
        UniqueFd file(retrying([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
        if (!file) return last_os_failure();
        return file;
    }

    OsResult<std::size_t> write_at(int fd, std::string_view bytes,
                                   std::uint64_t position) const override {
        const ssize_t written = retrying(
            [&] { return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(position)); });
        if (written < 0) return last_os_failure();
        // A short count is passed on as it is; `write_all_at` advances its position by it and
        // writes the rest.
        return static_cast<std::size_t>(written);
    }

    OsStatus sync(int fd) const override { return checked(::fsync(fd)); }

    OsStatus sync_data(int fd) const override { return checked(::fdatasync(fd)); }

    OsStatus truncate(int fd, std::uint64_t size) const override {
        return checked(retrying([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }));
    }

    OsStatus rename(const std::filesystem::path& from,
                    const std::filesystem::path& to) const override {
        // Replaces an existing `to` in one step, which `replace_atomically` relies on: a reader
        // finds either the old file or the new one.
        return checked(::rename(from.c_str(), to.c_str()));
    }

    OsStatus remove(const std::filesystem::path& path) const override {
        return checked(::unlink(path.c_str()));
    }

    OsStatus make_directory(const std::filesystem::path& path, mode_t mode) const override {
        // A directory that already exists is reported as a failure, not as success.
        return checked(::mkdir(path.c_str(), mode));
    }
};

}  // namespace

const FileSystem& real_file_system() {
    static const RealFileSystem file_system;
    return file_system;
}

}  // namespace vesk
