#pragma once

#include <utility>

#include <unistd.h>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace vesk {

// Sole owner of a file descriptor; closes it when dropped.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now, for writers that must know whether the close itself failed.
    Status close() {
        const int fd = release();
        if (fd >= 0 && ::close(fd) != 0) return fail(last_os_error());
        return {};
    }

  private:
    int fd_ = -1;
};

}  // namespace vesk
