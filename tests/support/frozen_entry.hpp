#pragma once

// Makes one file or directory refuse changes, as a failing disk does: a file that cannot be
// removed, a directory in which nothing can be created or removed. A privileged user, whom
// permissions do not stop, gets the immutable flag; anyone else a directory without write
// permission (the entry itself when it is a directory, else the directory holding it). Undone
// when the object goes.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace vesk::testing {

class FrozenEntry {
  public:
    explicit FrozenEntry(std::filesystem::path path) : path_(std::move(path)) {
        if (set_immutable(true)) {
            immutable_ = true;
        } else if (::geteuid() != 0) {
            locked_directory_ = std::filesystem::is_directory(path_) ? path_ : path_.parent_path();
            std::filesystem::permissions(locked_directory_, std::filesystem::perms::owner_read |
                                                                std::filesystem::perms::owner_exec);
        }
    }
    ~FrozenEntry() { thaw(); }
    FrozenEntry(const FrozenEntry&) = delete;
    FrozenEntry& operator=(const FrozenEntry&) = delete;

    // False when neither way is open to this process (a privileged user without the right to
    // set the flag, or a file system without it).
    bool works() const { return immutable_ || !locked_directory_.empty(); }

    // Lets changes through again before the object goes.
    void thaw() {
        if (immutable_) set_immutable(false);
        immutable_ = false;
        if (!locked_directory_.empty())
            std::filesystem::permissions(locked_directory_, std::filesystem::perms::owner_all);
        locked_directory_.clear();
    }

  private:
    bool set_immutable(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }

    std::filesystem::path path_;
    bool immutable_ = false;
    std::filesystem::path locked_directory_;
};

}  // namespace vesk::testing
