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

// `put(rest, done)` writes once from the start of `rest`, `done` bytes after the first, and returns
// how many bytes it wrote.
template <class Put>
OsStatus write_loop(std::string_view bytes, Put put) {
    std::uint64_t done = 0;
    while (!bytes.empty()) {
        const OsResult<std::size_t> written = put(bytes, done);
        if (!written) return std::unexpected(written.error());
        bytes.remove_prefix(*written);
        done += *written;
    }
    return {};
}

OsStatus sync_directory(const FileSystem& file_system, const std::filesystem::path& directory) {
    auto opened = file_system.open(directory.empty() ? "." : directory, O_RDONLY | O_DIRECTORY);
    if (!opened) return std::unexpected(opened.error());
    return file_system.sync(opened->get());
}

// Writes `bytes` to the open temporary, flushes and closes it.
OsStatus fill(const FileSystem& file_system, UniqueFd file, std::string_view bytes) {
    if (auto written = write_all_at(file_system, file.get(), bytes, 0); !written) return written;
    if (auto synced = file_system.sync(file.get()); !synced) return synced;
    if (::close(file.release()) != 0) return last_os_failure();
    return {};
}

}  // namespace

Status write_all(int fd, std::string_view bytes) {
    auto written =
        write_loop(bytes, [fd](std::string_view rest, std::uint64_t) -> OsResult<std::size_t> {
            const ssize_t written = ::write(fd, rest.data(), rest.size());
            if (written >= 0) return static_cast<std::size_t>(written);
            if (errno == EINTR) return 0;
            return last_os_failure();
        });
    if (!written) return fail(written.error().message());
    return {};
}

OsStatus write_all_at(const FileSystem& file_system, int fd, std::string_view bytes,
                      std::uint64_t position) {
    return write_loop(bytes, [&](std::string_view rest, std::uint64_t done) {
        return file_system.write_at(fd, rest, position + done);
    });
}

Result<std::string> read_all(int fd) {
    struct stat info {};
    const bool sized = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
    // One byte more than the reported size, so a file that did not grow ends in one more read.
    std::string content;
    content.resize(sized ? static_cast<std::size_t>(info.st_size) + 1 : kReadStep);
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) content.resize(content.size() + kReadStep);
        const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(last_os_error());
        if (got == 0) {
            content.resize(filled);
            return content;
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

OsStatus replace_atomically(const FileSystem& file_system, const std::filesystem::path& target,
                            std::string_view bytes, mode_t mode,
                            const std::filesystem::path& temporary) {
    auto staged = StagedReplacement::stage(file_system, target, bytes, mode, temporary);
    if (!staged) return std::unexpected(staged.error());
    if (auto placed = staged->put_in_place(); !placed) return placed;
    return staged->make_durable();
}

Status replace_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                          const std::filesystem::path& temporary) {
    if (auto replaced = replace_atomically(real_file_system(), target, bytes, mode, temporary);
        !replaced)
        return fail(replaced.error().message());
    return {};
}

OsResult<StagedReplacement> StagedReplacement::stage(const FileSystem& file_system,
                                                     std::filesystem::path target,
                                                     std::string_view bytes, mode_t mode,
                                                     std::filesystem::path temporary) {
    auto file = file_system.open(temporary, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!file) return std::unexpected(file.error());
    // From here on the replacement owns the temporary: a failure removes it. On a full disk each
    // failed write would otherwise leave one more behind.
    StagedReplacement staged(file_system, std::move(target), std::move(temporary));
    if (auto filled = fill(file_system, std::move(*file), bytes); !filled)
        return std::unexpected(filled.error());
    return staged;
}

StagedReplacement::StagedReplacement(StagedReplacement&& other) noexcept
    : file_system_(other.file_system_),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})) {}

StagedReplacement& StagedReplacement::operator=(StagedReplacement&& other) noexcept {
    if (this != &other) {
        discard();
        file_system_ = other.file_system_;
        target_ = std::move(other.target_);
        temporary_ = std::exchange(other.temporary_, {});
    }
    return *this;
}

StagedReplacement::~StagedReplacement() {
    discard();
}

void StagedReplacement::discard() {
    if (!temporary_.empty()) (void)file_system_->remove(std::exchange(temporary_, {}));
}

OsStatus StagedReplacement::put_in_place() {
    if (temporary_.empty()) return std::unexpected(OsError{ENOENT});
    if (auto renamed = file_system_->rename(temporary_, target_); !renamed) return renamed;
    temporary_.clear();
    return {};
}

OsStatus StagedReplacement::make_durable() const {
    return sync_directory(*file_system_, target_.parent_path());
}

}  // namespace vesk
