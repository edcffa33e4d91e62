#pragma once

// A file system for storage tests: every call goes to the real one, is counted by its kind, and
// the calls a test picks meet the faults of a full or failing disk instead, or first let the test
// look at what the caller holds while it waits on the disk.

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/file_system.hpp"

namespace vesk::testing {

enum class FileCall { Open, Write, Sync, Truncate, Rename, Remove, MakeDirectory };

inline constexpr FileCall kFileCalls[] = {
    FileCall::Open,   FileCall::Write,  FileCall::Sync,         FileCall::Truncate,
    FileCall::Rename, FileCall::Remove, FileCall::MakeDirectory};

inline std::string_view file_call_name(FileCall call) {
    switch (call) {
        case FileCall::Open:
            return "open";
        case FileCall::Write:
            return "write";
        case FileCall::Sync:
            return "sync";
        case FileCall::Truncate:
            return "truncate";
        case FileCall::Rename:
            return "rename";
        case FileCall::Remove:
            return "remove";
        case FileCall::MakeDirectory:
            return "make directory";
    }
    return "?";
}

enum class Fault {
    NoSpace,     // the call fails with ENOSPC, as on a full disk
    IoError,     // the call fails with EIO, as on a failing disk
    ShortWrite,  // a write stores the first half of its bytes only and says so
};

class FaultyFileSystem final : public FileSystem {
  public:
    // The `nth` call of `kind` (counted from 1 over the life of this file system) meets `fault`.
    void fail(FileCall kind, int nth, Fault fault) {
        if (fault == Fault::ShortWrite && kind != FileCall::Write)
            throw std::invalid_argument("only a write can be short");
        std::lock_guard lock(mutex_);
        faults_[{kind, nth}] = fault;
    }

    // Every later call of `kind` first runs `hook` on the caller's thread, without this file
    // system's lock, and then goes on as it would have.
    void before_each(FileCall kind, std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hooks_[kind] = std::move(hook);
    }

    // How many calls of `kind` were made so far, the failed ones included.
    int calls(FileCall kind) const {
        std::lock_guard lock(mutex_);
        const auto found = calls_.find(kind);
        return found == calls_.end() ? 0 : found->second;
    }

    OsResult<UniqueFd> open(const std::filesystem::path& path, int flags,
                            mode_t mode) const override {
        if (auto fault = next(FileCall::Open)) return failure(*fault);
        return real().open(path, flags, mode);
    }
    OsResult<std::size_t> write_at(int fd, std::string_view bytes,
                                   std::uint64_t position) const override {
        const auto fault = next(FileCall::Write);
        if (fault == Fault::ShortWrite)
            return real().write_at(fd, bytes.substr(0, bytes.size() / 2), position);
        if (fault) return failure(*fault);
        return real().write_at(fd, bytes, position);
    }
    OsStatus sync(int fd) const override {
        if (auto fault = next(FileCall::Sync)) return failure(*fault);
        return real().sync(fd);
    }
    OsStatus sync_data(int fd) const override {
        if (auto fault = next(FileCall::Sync)) return failure(*fault);
        return real().sync_data(fd);
    }
    OsStatus truncate(int fd, std::uint64_t size) const override {
        if (auto fault = next(FileCall::Truncate)) return failure(*fault);
        return real().truncate(fd, size);
    }
    OsStatus rename(const std::filesystem::path& from,
                    const std::filesystem::path& to) const override {
        if (auto fault = next(FileCall::Rename)) return failure(*fault);
        return real().rename(from, to);
    }
    OsStatus remove(const std::filesystem::path& path) const override {
        if (auto fault = next(FileCall::Remove)) return failure(*fault);
        return real().remove(path);
    }
    OsStatus make_directory(const std::filesystem::path& path, mode_t mode) const override {
        if (auto fault = next(FileCall::MakeDirectory)) return failure(*fault);
        return real().make_directory(path, mode);
    }

  private:
    static const FileSystem& real() { return real_file_system(); }

    static std::unexpected<OsError> failure(Fault fault) {
        return std::unexpected(OsError{fault == Fault::NoSpace ? ENOSPC : EIO});
    }

    // Counts a call of `kind`, runs its hook and returns the fault it meets, if any.
    std::optional<Fault> next(FileCall kind) const {
        std::function<void()> hook;
        std::optional<Fault> fault;
        {
            std::lock_guard lock(mutex_);
            if (const auto found = faults_.find({kind, ++calls_[kind]}); found != faults_.end())
                fault = found->second;
            if (const auto found = hooks_.find(kind); found != hooks_.end()) hook = found->second;
        }
        if (hook) hook();
        return fault;
    }

    mutable std::mutex mutex_;
    mutable std::map<FileCall, int> calls_;
    std::map<std::pair<FileCall, int>, Fault> faults_;
    std::map<FileCall, std::function<void()>> hooks_;
};

}  // namespace vesk::testing
